/*
 * Runs split_host_authority over a table of header lists. Each case's string pairs become Fields,
 * the call rewrites that array and its count in place, and the extracted authority and the
 * surviving fields are compared, in order, with the case.
 */
#include "http2/authority.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vask {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Case {
  const char* name;
  Pairs in;
  bool ok;
  std::string authority;
  Pairs rest;
};

TEST(SplitHostAuthority, Table) {
  // Field names match in any letter case, but values must be identical: "Host" is taken as host,
  // while the values "h" and "H" conflict and are refused.
  const Case cases[] = {
      {"no host field", {{"a", "1"}}, true, "", {{"a", "1"}}},
      {"host in the middle", {{"a", "1"}, {"Host", "h"}, {"b", "2"}}, true, "h", {{"a", "1"}, {"b", "2"}}},
      {"host and equal :authority", {{":authority", "h"}, {"HOST", "h"}}, true, "h", {}},
      {"two different hosts", {{"host", "h"}, {"host", "H"}}, false, "", {}},
      {"host differs from :authority", {{"host", "a"}, {":Authority", "b"}}, false, "", {}},
      {"empty host value", {{"host", ""}, {"x", "1"}}, true, "", {{"x", "1"}}},
      {"similar names stay", {{"hosts", "1"}, {"x-host", "2"}}, true, "", {{"hosts", "1"}, {"x-host", "2"}}},
  };
  for (const Case& c : cases) {
    std::vector<Field> fields;
    for (auto& [n, v] : c.in) fields.push_back(Field::of(ByteSlice(n), ByteSlice(v)));
    // Holds the input length before the call and the kept length after it, 3 then 2 for "host in
    // the middle".
    size_t count = fields.size();
    ByteSlice authority;
    EngineError err = split_host_authority(fields.data(), &count, &authority);
    ASSERT_EQ(ok(err), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(err, EngineError::LocalProtocol) << c.name;
      continue;
    }
    EXPECT_EQ(std::string(authority.view()), c.authority) << c.name;
    Pairs rest;
    for (size_t i = 0; i < count; ++i)
      rest.emplace_back(std::string(fields[i].name_slice().view()), std::string(fields[i].value_slice().view()));
    EXPECT_EQ(rest, c.rest) << c.name;
  }
}

}  // namespace
}  // namespace vask
