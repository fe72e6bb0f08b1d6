// The ClientHello: the client's writer (with its resumption binder) and the
// preparation of the client half of the handshake, and the server's reader
// with every structural check a ClientHello must pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"
#include "tls/handshake_config.h"
#include "tls/handshake_state.h"

namespace vask::tls {

// What the ClientHello carries. Slices are borrowed for the call.
struct ClientHelloParams {
  const uint8_t* random = nullptr;     // 32 bytes
  const uint8_t* key_share = nullptr;  // 32-byte X25519 public key
  OptionalBytes server_name;
  OptionalBytes alpn;           // one protocol name, under 256 bytes
  ByteSlice transport_params;   // the whole quic_transport_parameters data
  const ResumptionOptions* resumption = nullptr;  // null or !present: no PSK
};

// Appends one ClientHello message to w: legacy fields, then the extensions
// server_name (with a name), supported_groups, signature_algorithms, ALPN
// (when configured), supported_versions, key_share, quic_transport_parameters,
// psk_key_exchange_modes, early_data (resuming with early data) and
// pre_shared_key (resuming; last, its binder computed over the message cut
// before the binders list). Errors: OutOfMemory; EncodingError when a length
// does not fit its field (a server name over 65535 bytes, an ALPN name of
// 256 bytes or more) or the resumption identity is not 1..65535 bytes. On
// error w holds a partial message the caller discards.
EngineError write_client_hello(ByteBuffer& w, const ClientHelloParams& params);

// The TLS half of starting a client connection: makes the X25519 key pair
// from the ephemeral seed, writes the ClientHello into *hello, and fills *hs
// from a fresh state (key pair, offered PSK, ALPN, certificate pin,
// transcript holding the ClientHello, early-traffic secret when resuming with
// early data) in WAIT_SERVER_HELLO. transport_params is the complete
// extension data (the local bytes followed by initial_source_connection_id).
// Errors: ProtocolViolation for a key pair that cannot be made, an ALPN name
// of 256 bytes or more, a resumption identity not 1..65535 bytes, or any
// length that does not fit; OutOfMemory. The caller then installs 0-RTT keys
// from hs->client_early_traffic_secret when its flag is set, copies the
// validation token, and queues *hello as Initial CRYPTO data.
EngineError begin_client_handshake(const ClientHandshakeConfig& config, ByteSlice transport_params,
                                   ClientHandshake* hs, ByteBuffer* hello);

// The pre_shared_key extension of a received ClientHello.
struct PreSharedKeyExtension {
  ByteSlice data;                      // the whole extension data
  size_t binder_transcript_length = 0; // ClientHello message bytes before the binders list
  bool present = false;
};

// A ClientHello that passed the structural checks. Slices borrow the message.
struct ParsedClientHello {
  ByteSlice alpn_list;          // the u16 list's contents; meaningful with has_alpn
  bool has_alpn = false;
  ByteSlice transport_params;
  uint8_t key_share[kKeyShareSize] = {};
  PreSharedKeyExtension pre_shared_key;
  bool early_data = false;
  bool psk_modes_present = false;
};

// Reads a ClientHello message (`whole`: header and body) with the server's
// checks in order: legacy fields, every interpreted extension consumed
// exactly, duplicates refused, the required extensions present (TLS 1.3 in
// supported_versions, an x25519 key share, signature_algorithms,
// supported_groups, quic_transport_parameters), the pre_shared_key layout
// (last extension, equal non-zero identity and binder counts, 32-byte
// binders, psk_key_exchange_modes present), early_data only with a PSK,
// psk_dhe_ke offered whenever modes are sent, and 0x1301, 0x0403 and x25519
// offered. Every refusal is ProtocolViolation.
EngineError parse_client_hello(ByteSlice whole, ParsedClientHello* out);

// True when the ALPN list contents (u8-length names) hold `name` exactly.
bool alpn_list_contains(ByteSlice list, ByteSlice name);

}  // namespace vask::tls
