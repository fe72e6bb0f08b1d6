// QUIC transport parameters (RFC 9000 section 18): the decoded record, the
// block reader and writer, and their application to a connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"

namespace vask::quic {

struct QuicConnection;

inline constexpr uint64_t kDefaultMaxUdpPayloadSize = 65527;
inline constexpr uint64_t kDefaultAckDelayExponent = 3;
inline constexpr uint64_t kDefaultMaxAckDelay = 25;
inline constexpr uint64_t kDefaultActiveConnectionIdLimit = 2;
inline constexpr size_t kMaxTransportParams = 64;

// A connection ID carried as a parameter. Invariant: length <= 20.
struct ParamConnectionId {
  uint8_t bytes[20] = {};
  uint8_t length = 0;
  uint8_t present = 0;

  ByteSlice slice() const { return ByteSlice(bytes, length); }
};

// Decoded parameters; fields a block omits hold the RFC defaults below.
// When error is not Ok no other field is usable.
struct TransportParameters {
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t max_idle_timeout = 0;  // milliseconds, at most 2^32
  uint64_t max_udp_payload_size = kDefaultMaxUdpPayloadSize;
  uint64_t ack_delay_exponent = kDefaultAckDelayExponent;  // at most 20
  uint64_t max_ack_delay = kDefaultMaxAckDelay;            // milliseconds, at most 16384
  uint64_t active_connection_id_limit = kDefaultActiveConnectionIdLimit;  // at least 2
  ParamConnectionId original_destination_connection_id;
  uint8_t stateless_reset_token[16] = {};
  uint8_t stateless_reset_token_present = 0;
  uint8_t disable_active_migration = 0;
  ParamConnectionId initial_source_connection_id;
  ParamConnectionId retry_source_connection_id;
  EngineError error = EngineError::Ok;
};

// One optional integer of the writer input.
struct OptionalParam {
  uint64_t value = 0;
  bool present = false;
};

// The application's configured values; only present ones are written.
struct TransportParamsInput {
  OptionalParam max_idle_timeout;
  OptionalParam max_udp_payload_size;
  OptionalParam initial_max_data;
  OptionalParam initial_max_stream_data_bidi_local;
  OptionalParam initial_max_stream_data_bidi_remote;
  OptionalParam initial_max_stream_data_uni;
  OptionalParam initial_max_streams_bidi;
  OptionalParam initial_max_streams_uni;
  OptionalParam ack_delay_exponent;
  OptionalParam max_ack_delay;
  OptionalParam active_connection_id_limit;
  uint8_t stateless_reset_token[16] = {};
  bool stateless_reset_token_present = false;
  bool disable_active_migration = false;
};

// Decodes a block. On failure the result's error is Malformed: a truncated
// id, length or value; a repeated id (known or not); more than 64
// parameters; a connection ID over 20 bytes; a reset token not 16 bytes;
// disable_active_migration with a value; an integer that does not fill its
// value exactly; max_udp_payload_size below 1200; a stream count above
// 2^60; ack_delay_exponent above 20; active_connection_id_limit below 2.
// max_idle_timeout is capped at 2^32 and max_ack_delay at 16384; unknown
// ids and preferred_address are skipped.
TransportParameters parse_transport_params(ByteSlice block);

// Appends the present values in id order. Malformed for a value outside the
// QUIC range (max_idle_timeout above 2^32, max_udp_payload_size outside
// 1200..65527, a data limit of 2^62 or more, a stream count above 2^60,
// ack_delay_exponent above 20, max_ack_delay above 16383,
// active_connection_id_limit below 2); OutOfMemory. The first failure
// returns at once and leaves what was appended before it.
EngineError write_transport_params(ByteBuffer& out, const TransportParamsInput& input);

// Appends one parameter: id and length as variable-length integers, then
// the value. OutOfMemory; TooLarge for an id above 2^62-1.
EngineError append_transport_param(ByteBuffer& out, uint64_t id, ByteSlice value);

// A resuming client's 0-RTT limits. ProtocolViolation when the connection is
// not a client, its Handshake read keys are ready, or the block does not
// parse. The whole block is kept as the remembered parameters; the peer
// parameters adopt only what RFC 9000 section 7.4.1 lets a client reuse
// (flow-control and stream limits, idle timeout, max_udp_payload_size,
// disable_active_migration): the reset token, the ACK timing values,
// active_connection_id_limit and the connection-ID parameters stay at their
// defaults until the server's own block arrives. Sets the send limit and
// both peer stream limits, with no stream opened yet.
EngineError apply_remembered_transport_params(QuicConnection& c, ByteSlice block);

// Checks the peer's parameters (connection-ID authentication of RFC 9000
// section 7.3, and the parameters a client must not send) and stores them
// as the peer parameters, with the send limit and peer stream limits (the
// counts of streams already opened are kept, so streams opened under 0-RTT
// stay opened). ProtocolViolation, with nothing changed, when a check fails.
EngineError apply_peer_transport_params(QuicConnection& c, const TransportParameters& params);

}  // namespace vask::quic
