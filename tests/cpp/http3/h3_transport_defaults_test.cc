#include "http3/h3_transport_defaults.h"

#include <gtest/gtest.h>

#include "common/byte_buffer.h"

namespace vask::http3 {
namespace {

// The block a role sends by default and the starting values that a caller's
// dictionary is laid over say the same thing, so leaving the dictionary out
// and passing an empty one configure the same connection.
TEST(H3TransportDefaults, BlockAndStartingValuesAgree) {
  struct Case {
    const char* name;
    bool is_client;
    uint64_t max_data, bidi_local, bidi_remote, uni, streams_bidi, streams_uni;
  } cases[] = {
      {"server", false, 1048576, 0, 262144, 262144, 8, 8},
      {"client", true, 65536, 262144, 262144, 262144, 16, 16},
  };
  for (const Case& c : cases) {
    ByteBuffer encoded;
    ASSERT_EQ(quic::write_transport_params(encoded, starting_transport_params(c.is_client)), EngineError::Ok);
    for (ByteSlice block : {default_transport_params(c.is_client), encoded.slice()}) {
      quic::TransportParameters p = quic::parse_transport_params(block);
      ASSERT_EQ(p.error, EngineError::Ok) << c.name;
      EXPECT_EQ(p.initial_max_data, c.max_data) << c.name;
      EXPECT_EQ(p.initial_max_stream_data_bidi_local, c.bidi_local) << c.name;
      EXPECT_EQ(p.initial_max_stream_data_bidi_remote, c.bidi_remote) << c.name;
      EXPECT_EQ(p.initial_max_stream_data_uni, c.uni) << c.name;
      EXPECT_EQ(p.initial_max_streams_bidi, c.streams_bidi) << c.name;
      EXPECT_EQ(p.initial_max_streams_uni, c.streams_uni) << c.name;
      EXPECT_EQ(p.max_idle_timeout, 0u) << c.name;
      EXPECT_EQ(p.stateless_reset_token_present, 0) << c.name;
    }
    EXPECT_EQ(default_transport_params(c.is_client).len, c.is_client ? 30u : 24u) << c.name;
  }
}

}  // namespace
}  // namespace vask::http3
