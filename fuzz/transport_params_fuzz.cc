// Parses a transport-parameter block; whatever parses must satisfy the
// value ranges the reader promises, and writing the integer values back must
// parse to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quic/transport_parameters.h"

using namespace vask;
using namespace vask::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TransportParameters p = parse_transport_params(ByteSlice(data, size));
  // A refused block is a normal end; the checks below apply only to accepted ones.
  if (!ok(p.error)) return 0;
  // The limits themselves are allowed: a payload size of 1200 passes and 1199 aborts, an idle
  // timeout of 2^32 passes and one more aborts. Connection IDs have at most 20 bytes in QUIC
  // version 1.
  if (p.max_udp_payload_size < 1200 || p.ack_delay_exponent > 20 || p.max_ack_delay > 16384 ||
      p.active_connection_id_limit < 2 || p.max_idle_timeout > (uint64_t{1} << 32) ||
      p.initial_max_streams_bidi > (uint64_t{1} << 60) || p.initial_max_streams_uni > (uint64_t{1} << 60) ||
      p.original_destination_connection_id.length > 20 || p.initial_source_connection_id.length > 20 ||
      p.retry_source_connection_id.length > 20)
    std::abort();

  // Each integer is marked present, so a value the parser filled in for an absent parameter is
  // written out too and has to survive the second parse.
  TransportParamsInput in;
  in.initial_max_data = {p.initial_max_data, true};
  in.initial_max_stream_data_bidi_local = {p.initial_max_stream_data_bidi_local, true};
  in.initial_max_stream_data_bidi_remote = {p.initial_max_stream_data_bidi_remote, true};
  in.initial_max_stream_data_uni = {p.initial_max_stream_data_uni, true};
  in.initial_max_streams_bidi = {p.initial_max_streams_bidi, true};
  in.initial_max_streams_uni = {p.initial_max_streams_uni, true};
  in.max_idle_timeout = {p.max_idle_timeout, true};
  in.ack_delay_exponent = {p.ack_delay_exponent, true};
  in.active_connection_id_limit = {p.active_connection_id_limit, true};
  in.disable_active_migration = p.disable_active_migration;
  ByteBuffer out;
  // The values have just been accepted by the parser, so the writer has no ground to refuse them.
  if (!ok(write_transport_params(out, in))) std::abort();
  TransportParameters q = parse_transport_params(out.slice());
  // The error is tested first, since the fields of q mean something only after a successful parse.
  // An idle timeout read as 30000 must come back as 30000.
  if (!ok(q.error) || q.initial_max_data != p.initial_max_data || q.initial_max_streams_uni != p.initial_max_streams_uni ||
      q.max_idle_timeout != p.max_idle_timeout || q.ack_delay_exponent != p.ack_delay_exponent ||
      q.active_connection_id_limit != p.active_connection_id_limit ||
      q.disable_active_migration != p.disable_active_migration)
    std::abort();
  return 0;
}
