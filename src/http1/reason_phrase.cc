/*
 * Turns a status code into status line text in three tiers: a fixed word outside the valid range,
 * the listed phrase for a known code, and the name of its hundred for the rest. The lookup is a
 * binary search, so a new table entry must go in at its place in ascending order.
 */
#include "http1/reason_phrase.h"

#include <string_view>

namespace vask {
namespace {

struct Phrase {
  short status;
  std::string_view text;
};

// Ordered by status.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a Teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

constexpr std::string_view kClassNames[] = {"Informational", "Success", "Redirection", "Client Error",
                                            "Server Error"};

}  // namespace

ByteSlice reason_phrase(long status) {
  if (status < 100 || status > 599) return ByteSlice(std::string_view("Unknown"));
  size_t lo = 0, hi = sizeof kPhrases / sizeof kPhrases[0];
  // Lower-bound search over [lo, hi): entries before lo are below the status and entries from hi
  // on are not, so lo ends at the first entry that is not below it.
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kPhrases[mid].status < status)
      lo = mid + 1;
    else
      hi = mid;
  }
  // A status above 511 leaves lo one past the table, so the bound is tested before the entry is
  // read.
  if (lo < sizeof kPhrases / sizeof kPhrases[0] && kPhrases[lo].status == status) return ByteSlice(kPhrases[lo].text);
  // 299 has no entry and gives 299 / 100 - 1 = 1, "Success"; the range check at the top keeps the
  // index within 0..4.
  return ByteSlice(kClassNames[status / 100 - 1]);
}

}  // namespace vask
