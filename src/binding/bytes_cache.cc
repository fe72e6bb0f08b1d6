/*
 * Finds a ready-made Python bytes object for a short text without allocating. create_bytes_cache
 * must fill g.bytes_cache first; a hashed lookup then maps its input to one candidate, compares
 * length and bytes with text packed at compile time, and returns a new reference to the slot. The
 * order of kTexts ties this together: it fixes the slot numbers, the range hashed for a group and
 * the distance between the two spellings of a name.
 */
#include "binding/bytes_cache.h"

#include <array>
#include <cstring>

#include "binding/globals.h"

namespace vask::binding {

namespace {

using namespace cache_index;

// The order must match cache_index, since a position here is the slot number. Both name blocks
// must also run in the same order: a lower-case slot is the canonical one plus 27, as with "Host"
// at 0 and "host" at 27.
constexpr std::array<std::string_view, kTotal> kTexts = {
    // header names, canonical case
    "Host", "User-Agent", "Accept", "Accept-Encoding", "Accept-Language", "Connection", "Content-Type",
    "Content-Length", "Cookie", "Authorization", "Referer", "Cache-Control", "Origin", "Sec-Fetch-Site",
    "Sec-Fetch-Mode", "Sec-Fetch-Dest", "Upgrade-Insecure-Requests", "If-None-Match", "If-Modified-Since", "Range",
    "Pragma", "DNT", "X-Requested-With", "X-Forwarded-For", "X-Forwarded-Proto", "X-Real-IP", "Transfer-Encoding",
    // header names, lower case
    "host", "user-agent", "accept", "accept-encoding", "accept-language", "connection", "content-type",
    "content-length", "cookie", "authorization", "referer", "cache-control", "origin", "sec-fetch-site",
    "sec-fetch-mode", "sec-fetch-dest", "upgrade-insecure-requests", "if-none-match", "if-modified-since", "range",
    "pragma", "dnt", "x-requested-with", "x-forwarded-for", "x-forwarded-proto", "x-real-ip", "transfer-encoding",
    // header values
    "1", "*/*", "cors", "none", "close", "empty", "https", "chunked", "Upgrade", "no-cache", "identity", "navigate",
    "document", "text/html", "websocket", "max-age=0", "keep-alive", "text/plain", "same-origin", "gzip, deflate",
    "en-US,en;q=0.9", "XMLHttpRequest", "application/json", "gzip, deflate, br", "gzip, deflate, br, zstd",
    "application/x-www-form-urlencoded",
    // request methods
    "GET", "POST", "HEAD", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "QUERY",
    // HTTP/1 versions
    "1.1", "1.0",
    // reason phrases
    "OK", "Created", "Accepted", "No Content", "Moved Permanently", "Found", "Not Modified", "Bad Request",
    "Unauthorized", "Forbidden", "Not Found", "Internal Server Error", "Service Unavailable",
    // empty bytes
    "",
};

constexpr uint8_t fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c | 0x20) : c; }

// Every text back to back in one array, so that a lookup touches a few
// cache lines rather than scattered literals.
struct PackedTexts {
  static constexpr size_t kSize = [] {
    size_t n = 0;
    for (std::string_view t : kTexts) n += t.size();
    return n;
  }();
  std::array<char, kSize> bytes{};
  std::array<uint16_t, kTotal> offset{};
  // Offsets are running sums of the lengths: "Host" starts at 0, "User-Agent" at 4, "Accept" at
  // 14. No terminators are stored, so a reader needs the length too.
  constexpr PackedTexts() {
    size_t at = 0;
    for (size_t i = 0; i < kTotal; ++i) {
      offset[i] = static_cast<uint16_t>(at);
      for (char c : kTexts[i]) bytes[at++] = c;
    }
  }
};
constexpr PackedTexts kPacked{};

// A collision-free hash of one group's texts over their length, first,
// last-but-one and last bytes (case folded for names, so that both
// spellings of a name land on one slot): a lookup compares against one
// candidate only. The multiplier is searched at compile time.
template <size_t First, size_t Count, bool FoldCase>
struct HashIndex {
  static constexpr size_t kSize = 128;
  // What a lookup needs of one candidate: its cache slot (0xff = none), its
  // length and where its text lies in kPacked.
  struct Candidate {
    uint8_t slot = 0xff;
    uint8_t len = 0;
    uint16_t offset = 0;
  };
  std::array<Candidate, kSize> candidates{};
  uint32_t multiplier = 0;  // 0 when no multiplier was found

  // Packs length and three bytes into 32 bits, multiplies modulo 2^32 and keeps the top 7 bits,
  // giving 0 to 127. "GET" packs to 0x54454703. len must be at least 1; a one-byte text uses its
  // byte three times. A length above 255 spills into the other bytes, which does no harm because
  // find compares the full length.
  static constexpr size_t position(const uint8_t* s, size_t len, uint32_t m) {
    uint8_t first = s[0], before_last = s[len >= 2 ? len - 2 : 0], last = s[len - 1];
    if (FoldCase) {
      first = fold(first);
      before_last = fold(before_last);
      last = fold(last);
    }
    uint32_t key = static_cast<uint32_t>(len) | static_cast<uint32_t>(first) << 8 |
                   static_cast<uint32_t>(before_last) << 16 | static_cast<uint32_t>(last) << 24;
    return static_cast<size_t>((key * m) >> 25);
  }

  // Tries 1000 odd multipliers and stops at the first that gives the group's texts separate
  // positions. Texts that agree in length and in the three hashed bytes clash under any
  // multiplier: adding "Fiend" beside "Found" would leave multiplier at 0 and fail the
  // static_assert below.
  constexpr HashIndex() {
    for (uint32_t m = 0x9E3779B1u; m != 0x9E3779B1u + 2 * 1000; m += 2) {
      candidates.fill(Candidate{});
      bool clash = false;
      for (size_t i = First; i < First + Count && !clash; ++i) {
        std::string_view t = kTexts[i];
        // A constant expression cannot reinterpret char as uint8_t, hence the copy. A text longer
        // than 64 bytes would not compile.
        uint8_t bytes[64] = {};
        for (size_t k = 0; k < t.size(); ++k) bytes[k] = static_cast<uint8_t>(t[k]);
        Candidate& c = candidates[position(bytes, t.size(), m)];
        if (c.slot != 0xff) clash = true;
        c = Candidate{static_cast<uint8_t>(i), static_cast<uint8_t>(t.size()), kPacked.offset[i]};
      }
      if (!clash) {
        multiplier = m;
        return;
      }
    }
  }

  // The one candidate whose text could equal `s`, or nullptr. `s` is not
  // empty.
  const Candidate* find(ByteSlice s) const {
    const Candidate& c = candidates[position(s.ptr, s.len, multiplier)];
    return c.slot != 0xff && c.len == s.len ? &c : nullptr;
  }
};

constexpr HashIndex<kNamesCanonical, kNameCount, true> kNameIndex{};
constexpr HashIndex<kValues, kValueCount, false> kValueIndex{};
constexpr HashIndex<kMethods, kMethodCount, false> kMethodIndex{};
constexpr HashIndex<kReasons, kReasonCount, false> kReasonIndex{};
static_assert(kNameIndex.multiplier != 0 && kValueIndex.multiplier != 0 && kMethodIndex.multiplier != 0 &&
              kReasonIndex.multiplier != 0);
// Offsets are stored as uint16_t and would be truncated beyond this size.
static_assert(PackedTexts::kSize <= UINT16_MAX);

// The slot must have been filled by create_bytes_cache, since Py_NewRef does not accept null.
inline PyObject* slot_ref(size_t i) { return Py_NewRef(g.bytes_cache[i]); }

// Equality of n bytes, eight at a time: the texts are short, and a library
// call costs more than the comparison.
inline bool same_bytes(const uint8_t* a, const char* b, size_t n) {
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  // The tail rereads the last 8 bytes and overlaps the previous block: for n = 10 it compares
  // bytes 0 to 7, then 2 to 9. Below 8 bytes that read would start before the text, so those go
  // byte by byte.
  if (i < n && n >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    diff |= x ^ y;
  } else {
    for (; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ static_cast<uint8_t>(b[i]));
  }
  return diff == 0;
}

inline const char* packed_text(uint16_t offset) { return kPacked.bytes.data() + offset; }

template <size_t F, size_t C, bool Fold>
PyObject* exact_lookup(const HashIndex<F, C, Fold>& index, ByteSlice s) {
  // The hash reads the last byte, so empty input has to leave here; cached_empty_bytes serves that
  // case.
  if (s.len == 0) return nullptr;
  auto* c = index.find(s);
  if (c == nullptr || !same_bytes(s.ptr, packed_text(c->offset), s.len)) return nullptr;
  return slot_ref(c->slot);
}

// Folds s alone, so lower_text must already be lower case and at least s.len long. The length
// check in find ensures the latter.
bool same_ignoring_case(ByteSlice s, const char* lower_text) {
  for (size_t i = 0; i < s.len; ++i)
    if (ascii_lower(s.ptr[i]) != static_cast<uint8_t>(lower_text[i])) return false;
  return true;
}

}  // namespace

std::string_view cached_text(size_t i) { return kTexts[i]; }

int create_bytes_cache() {
  for (size_t i = 0; i < kTotal; ++i) {
    // Filled slots are skipped, so a call after a failed one carries on where it stopped.
    if (g.bytes_cache[i] != nullptr) continue;
    PyObject* b = PyBytes_FromStringAndSize(kTexts[i].data(), static_cast<Py_ssize_t>(kTexts[i].size()));
    if (b == nullptr) return -1;
    g.bytes_cache[i] = b;
  }
  return 0;
}

PyObject* lookup_cached_name(ByteSlice name) {
  if (name.len == 0) return nullptr;
  auto* c = kNameIndex.find(name);
  if (c == nullptr) return nullptr;
  if (same_bytes(name.ptr, packed_text(c->offset), name.len)) return slot_ref(c->slot);
  // The length fits but the spelling may not. "Host" was served above, "host" moves from slot 0 to
  // 27, and "HOST" equals neither text and gets nullptr; lookup_cached_lower_name would give it
  // slot 27.
  size_t lower_slot = c->slot - kNamesCanonical + kNamesLower;
  if (same_bytes(name.ptr, packed_text(kPacked.offset[lower_slot]), name.len)) return slot_ref(lower_slot);
  return nullptr;
}

PyObject* lookup_cached_lower_name(ByteSlice name) {
  if (name.len == 0) return nullptr;
  auto* c = kNameIndex.find(name);
  if (c == nullptr) return nullptr;
  size_t lower_slot = c->slot - kNamesCanonical + kNamesLower;
  if (!same_ignoring_case(name, packed_text(kPacked.offset[lower_slot]))) return nullptr;
  return slot_ref(lower_slot);
}

PyObject* lookup_cached_value(ByteSlice value) { return exact_lookup(kValueIndex, value); }

PyObject* lookup_cached_method(ByteSlice method) { return exact_lookup(kMethodIndex, method); }

PyObject* lookup_cached_version(ByteSlice version) {
  if (version.len != 3 || version.ptr[0] != '1' || version.ptr[1] != '.') return nullptr;
  if (version.ptr[2] == '1') return slot_ref(kVersion11);
  if (version.ptr[2] == '0') return slot_ref(kVersion10);
  return nullptr;
}

PyObject* lookup_cached_reason(ByteSlice reason) { return exact_lookup(kReasonIndex, reason); }

PyObject* cached_empty_bytes() { return slot_ref(kEmpty); }

}  // namespace vask::binding
