// The client's readers of the server's messages: ServerHello,
// EncryptedExtensions and Certificate (CertificateVerify is read in
// certificate_verify.h, Finished is a bare 32-byte body). Each checks the
// message's structure only; what the values mean is the driver's.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "tls/tls_wire.h"

namespace vask::tls {

// Slices borrow the message body.
struct ParsedServerHello {
  uint8_t key_share[kKeyShareSize] = {};
  uint16_t selected_identity = 0;
  bool psk_selected = false;
};

// Reads a ServerHello body: legacy_version 0x0303, a 32-byte random (not
// interpreted), a session-id echo of any length (not compared), suite
// 0x1301, compression 0, an extension list ending the body without repeats;
// pre_shared_key exactly 2 bytes; supported_versions exactly 0x0304;
// key_share x25519 with a 32-byte key and nothing after; supported_versions
// and key_share required. Every refusal is ProtocolViolation.
EngineError parse_server_hello(ByteSlice body, ParsedServerHello* out);

struct ParsedEncryptedExtensions {
  ByteSlice alpn;  // the one selected name; meaningful with has_alpn
  bool has_alpn = false;
  bool early_data = false;  // the server accepted early data
  ByteSlice transport_params;
};

// Reads an EncryptedExtensions body: an extension list filling it without
// repeats; ALPN a list of exactly one non-empty name; early_data empty;
// quic_transport_parameters required. ProtocolViolation on any refusal.
EngineError parse_encrypted_extensions(ByteSlice body, ParsedEncryptedExtensions* out);

// Reads a Certificate body and returns the first entry's cert_data (empty
// for an empty list): non-empty body, a u8 request context (skipped), a u24
// list ending the body, and a first entry with its u24 data and u16
// extensions inside the list. Later entries are not examined.
// ProtocolViolation on any refusal.
EngineError parse_certificate_leaf(ByteSlice body, ByteSlice* leaf);

}  // namespace vask::tls
