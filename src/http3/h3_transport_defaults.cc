/*
 * Supplies the QUIC transport parameters each role starts with, either as a fixed encoded block
 * returned as is, or as a structure whose fields a caller may overwrite before encoding.
 */
#include "http3/h3_transport_defaults.h"

#include <cstdint>

namespace vask::http3 {

namespace {

constexpr uint8_t kServerDefaultParams[] = {0x04, 0x04, 0x80, 0x10, 0x00, 0x00, 0x08, 0x01,
                                            0x08, 0x09, 0x01, 0x08, 0x06, 0x04, 0x80, 0x04,
                                            0x00, 0x00, 0x07, 0x04, 0x80, 0x04, 0x00, 0x00};
constexpr uint8_t kClientDefaultParams[] = {0x04, 0x04, 0x80, 0x01, 0x00, 0x00, 0x05, 0x04, 0x80, 0x04,
                                            0x00, 0x00, 0x06, 0x04, 0x80, 0x04, 0x00, 0x00, 0x07, 0x04,
                                            0x80, 0x04, 0x00, 0x00, 0x08, 0x01, 0x10, 0x09, 0x01, 0x10};

// Sets the presence flag with the value, since a parameter left unset here stays absent.
void set_param(quic::OptionalParam& p, uint64_t v) {
  p.value = v;
  p.present = true;
}

}  // namespace

ByteSlice default_transport_params(bool is_client) {
  return is_client ? ByteSlice(kClientDefaultParams, sizeof(kClientDefaultParams))
                   : ByteSlice(kServerDefaultParams, sizeof(kServerDefaultParams));
}

quic::TransportParamsInput starting_transport_params(bool is_client) {
  quic::TransportParamsInput in;
  if (is_client) {
    set_param(in.initial_max_data, 65536);
    // This window covers streams the endpoint opens itself, so the client needs it to receive
    // responses on its request streams; the server branch leaves it absent.
    set_param(in.initial_max_stream_data_bidi_local, 262144);
    set_param(in.initial_max_streams_bidi, 16);
    set_param(in.initial_max_streams_uni, 16);
  } else {
    set_param(in.initial_max_data, 1048576);
    set_param(in.initial_max_streams_bidi, 8);
    set_param(in.initial_max_streams_uni, 8);
  }
  // Windows for streams the peer opens are the same for both roles.
  set_param(in.initial_max_stream_data_bidi_remote, 262144);
  set_param(in.initial_max_stream_data_uni, 262144);
  return in;
}

}  // namespace vask::http3
