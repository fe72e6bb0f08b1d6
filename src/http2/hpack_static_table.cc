/*
 * Holds the static table and finds names in it through an index built at compile time. The index
 * groups distinct names by length, so a lookup goes to one short row and compares only the names
 * there.
 */
#include "http2/hpack_static_table.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace vask {

// The order is fixed by the protocol, since position plus one is the index on the wire. Equal
// names must stay adjacent for the grouping below.
constexpr HpackStaticEntry kHpackStaticTable[kHpackStaticCount] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

namespace {

// The distinct static names grouped by length, each with its lowest index,
// so a lookup compares only the few names of the right length.
struct NamesByLength {
  // The length of access-control-allow-origin, the longest name in the table.
  static constexpr size_t kMaxLen = 27;
  static constexpr size_t kWidth = 8;
  std::array<std::array<uint8_t, kWidth>, kMaxLen + 1> index{};  // static indices 1..61
  std::array<uint8_t, kMaxLen + 1> used{};
  bool overflow = false;

  constexpr NamesByLength() {
    for (size_t i = 0; i < kHpackStaticCount; ++i) {
      const std::string_view n = kHpackStaticTable[i].name;
      // Keeps the lowest index of a repeated name: :status fills entries 8 to 14 and is recorded
      // as 8.
      if (i > 0 && kHpackStaticTable[i - 1].name == n) continue;  // equal names are adjacent
      if (n.size() > kMaxLen || used[n.size()] == kWidth) {
        overflow = true;
        return;
      }
      // Row 3, for example, ends up holding 21 (age) and 60 (via).
      index[n.size()][used[n.size()]++] = static_cast<uint8_t>(i + 1);
    }
  }
};

constexpr NamesByLength kNamesByLength{};
// Stops the build if a name is longer than kMaxLen or a row needs more than kWidth slots, instead
// of leaving names out of the index.
static_assert(!kNamesByLength.overflow);

}  // namespace

size_t hpack_static_name_index(ByteSlice name) {
  if (name.len == 0 || name.len > NamesByLength::kMaxLen) return 0;
  const auto& row = kNamesByLength.index[name.len];
  for (size_t k = 0; k < kNamesByLength.used[name.len]; ++k) {
    const std::string_view n = kHpackStaticTable[row[k] - 1].name;
    // The row guarantees equal lengths, so memcmp stays inside both strings; the first-byte test
    // spares most mismatches the call.
    if (n[0] == name.ptr[0] && std::memcmp(n.data(), name.ptr, name.len) == 0) return row[k];
  }
  return 0;
}

}  // namespace vask
