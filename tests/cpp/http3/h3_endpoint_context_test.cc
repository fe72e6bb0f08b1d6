/*
 * Checks which connection ID lengths an H3EndpointContext accepts and what its start values look
 * like afterwards. Server IDs at the edges 1 and 20 pass while 0 and 21 fail; original IDs,
 * present after a Retry, need 8 to 20 bytes. After a refusal, start() must still be callable and
 * return empty values.
 */
#include "http3/h3_endpoint_context.h"

#include <gtest/gtest.h>

#include <vector>

namespace vask::http3 {
namespace {

using Bytes = std::vector<uint8_t>;
using Refusal = H3EndpointContext::Refusal;

ByteSlice slice(const Bytes& b) { return ByteSlice(b.data(), b.size()); }

// The endpoint's connection IDs are kept only when each has a length QUIC
// allows; a refused choice leaves the context unset.
TEST(H3EndpointContext, ConnectionIdLengths) {
  struct Case {
    const char* name;
    size_t server_cid_len;
    int original_dcid_len;  // -1: no Retry
    Refusal want;
  } cases[] = {
      {"server ID of 1, no Retry", 1, -1, Refusal::None},
      {"server ID of 20, after a Retry with 8", 20, 8, Refusal::None},
      {"after a Retry with 20", 8, 20, Refusal::None},
      {"empty server ID", 0, -1, Refusal::ServerCid},
      {"server ID of 21", 21, -1, Refusal::ServerCid},
      {"original DCID of 7", 8, 7, Refusal::OriginalDcid},
      {"empty original DCID", 8, 0, Refusal::OriginalDcid},
      {"original DCID of 21", 8, 21, Refusal::OriginalDcid},
  };
  for (const Case& c : cases) {
    // The two IDs use different fill bytes, so swapping them would be noticed even at equal
    // lengths.
    Bytes server_cid(c.server_cid_len, 0x5e);
    Bytes odcid(c.original_dcid_len < 0 ? 0 : size_t(c.original_dcid_len), 0x0d);
    ByteSlice odcid_slice = slice(odcid);
    H3EndpointContext ctx;
    // A null pointer means that no Retry took place. A pointer to an empty slice means an original
    // ID of length 0, which is refused.
    EXPECT_EQ(ctx.set(slice(server_cid), c.original_dcid_len < 0 ? nullptr : &odcid_slice, true), c.want)
        << c.name;
    H3ServerStart start = ctx.start();
    if (c.want != Refusal::None) {
      EXPECT_FALSE(ctx.chosen()) << c.name;
      EXPECT_TRUE(start.server_cid.empty()) << c.name;
      EXPECT_TRUE(start.original_dcid.empty()) << c.name;
      EXPECT_FALSE(start.address_validated) << c.name;
      continue;
    }
    EXPECT_TRUE(ctx.chosen()) << c.name;
    EXPECT_TRUE(start.server_cid.equals(slice(server_cid))) << c.name;
    EXPECT_NE(start.server_cid.ptr, server_cid.data()) << c.name << ": copied";
    EXPECT_TRUE(start.original_dcid.equals(slice(odcid))) << c.name;
    EXPECT_TRUE(start.address_validated) << c.name;
  }
}

}  // namespace
}  // namespace vask::http3
