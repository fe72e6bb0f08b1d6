#include "binding/bytes_cache.h"

#include <array>
#include <cstring>

#include "binding/globals.h"

namespace vask::binding {

namespace {

using namespace cache_index;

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

// Slots of one group bucketed by length, so a lookup compares only the few
// entries of the right length (at most kWidth per length).
template <size_t First, size_t Count>
struct LengthIndex {
  static constexpr size_t kMaxLen = 40;
  static constexpr size_t kWidth = 4;
  std::array<std::array<uint8_t, kWidth>, kMaxLen + 1> slots{};  // slot numbers, 0xff = unused
  std::array<uint8_t, kMaxLen + 1> used{};
  bool overflow = false;  // a text longer than kMaxLen or a length past kWidth entries

  constexpr LengthIndex() {
    for (auto& row : slots) row.fill(0xff);
    for (size_t i = First; i < First + Count; ++i) {
      size_t len = kTexts[i].size();
      if (len > kMaxLen || used[len] >= kWidth) {
        overflow = true;
        return;
      }
      slots[len][used[len]++] = static_cast<uint8_t>(i);
    }
  }
};

constexpr LengthIndex<kNamesCanonical, kNameCount> kCanonicalIndex{};
constexpr LengthIndex<kValues, kValueCount> kValueIndex{};
constexpr LengthIndex<kMethods, kMethodCount> kMethodIndex{};
constexpr LengthIndex<kReasons, kReasonCount> kReasonIndex{};
static_assert(!kCanonicalIndex.overflow && !kValueIndex.overflow && !kMethodIndex.overflow && !kReasonIndex.overflow);

inline PyObject* slot_ref(size_t i) { return Py_NewRef(g.bytes_cache[i]); }

inline bool same_bytes(ByteSlice s, std::string_view text) {
  return std::memcmp(s.ptr, text.data(), s.len) == 0;
}

template <size_t F, size_t C>
PyObject* exact_lookup(const LengthIndex<F, C>& index, ByteSlice s) {
  if (s.len > index.kMaxLen) return nullptr;
  const auto& row = index.slots[s.len];
  for (size_t k = 0; k < index.used[s.len]; ++k)
    if (same_bytes(s, kTexts[row[k]])) return slot_ref(row[k]);
  return nullptr;
}

bool same_ignoring_case(ByteSlice s, std::string_view lower) {
  for (size_t i = 0; i < s.len; ++i)
    if (ascii_lower(s.ptr[i]) != static_cast<uint8_t>(lower[i])) return false;
  return true;
}

}  // namespace

std::string_view cached_text(size_t i) { return kTexts[i]; }

int create_bytes_cache() {
  for (size_t i = 0; i < kTotal; ++i) {
    if (g.bytes_cache[i] != nullptr) continue;
    PyObject* b = PyBytes_FromStringAndSize(kTexts[i].data(), static_cast<Py_ssize_t>(kTexts[i].size()));
    if (b == nullptr) return -1;
    g.bytes_cache[i] = b;
  }
  return 0;
}

PyObject* lookup_cached_name(ByteSlice name) {
  if (name.len == 0 || name.len > kCanonicalIndex.kMaxLen) return nullptr;
  const auto& row = kCanonicalIndex.slots[name.len];
  for (size_t k = 0; k < kCanonicalIndex.used[name.len]; ++k) {
    size_t canonical = row[k];
    if (same_bytes(name, kTexts[canonical])) return slot_ref(canonical);
    size_t lower = canonical - kNamesCanonical + kNamesLower;
    if (same_bytes(name, kTexts[lower])) return slot_ref(lower);
  }
  return nullptr;
}

PyObject* lookup_cached_lower_name(ByteSlice name) {
  if (name.len == 0 || name.len > kCanonicalIndex.kMaxLen) return nullptr;
  const auto& row = kCanonicalIndex.slots[name.len];
  for (size_t k = 0; k < kCanonicalIndex.used[name.len]; ++k) {
    size_t lower = row[k] - kNamesCanonical + kNamesLower;
    if (same_ignoring_case(name, kTexts[lower])) return slot_ref(lower);
  }
  return nullptr;
}

PyObject* lookup_cached_value(ByteSlice value) {
  if (value.len == 0) return nullptr;
  return exact_lookup(kValueIndex, value);
}

PyObject* lookup_cached_method(ByteSlice method) {
  if (method.len == 0) return nullptr;
  return exact_lookup(kMethodIndex, method);
}

PyObject* lookup_cached_version(ByteSlice version) {
  if (version.len != 3 || version.ptr[0] != '1' || version.ptr[1] != '.') return nullptr;
  if (version.ptr[2] == '1') return slot_ref(kVersion11);
  if (version.ptr[2] == '0') return slot_ref(kVersion10);
  return nullptr;
}

PyObject* lookup_cached_reason(ByteSlice reason) {
  if (reason.len == 0) return nullptr;
  return exact_lookup(kReasonIndex, reason);
}

PyObject* cached_empty_bytes() { return slot_ref(kEmpty); }

}  // namespace vask::binding
