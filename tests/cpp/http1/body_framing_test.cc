/*
 * Checks two steps in working out how an HTTP/1 body is delimited. The first group asks, from the
 * request method and response status, whether a response has no body and whether it may carry
 * Transfer-Encoding. The second feeds header facts and flags to decide_body_framing and checks the
 * error, then the kind and length. Its rows also fix which rule wins when several apply.
 */
#include "http1/body_framing.h"

#include <gtest/gtest.h>

namespace vask {
namespace {

TEST(StatusRules, BodylessAndTransferEncodingForbidden) {
  struct Case {
    const char* method;
    unsigned status;
    bool no_body;
    bool forbids_te;
  };
  // The two answers are independent: 304 has no body yet permits the header, while 204 has no body
  // and forbids it. HeAd and connect show that method case is ignored, and HEADX that a prefix is
  // not enough. CONNECT is special for 2xx only, so 299 is bodyless and 300 is not.
  const Case cases[] = {
      {"GET", 100, true, true},   {"GET", 101, true, true},    {"GET", 199, true, true},
      {"GET", 200, false, false}, {"GET", 204, true, true},    {"GET", 304, true, false},
      {"GET", 404, false, false}, {"HEAD", 200, true, false},  {"HeAd", 500, true, false},
      {"HEADX", 200, false, false}, {"CONNECT", 200, true, true}, {"connect", 299, true, true},
      {"CONNECT", 300, false, false}, {"CONNECT", 407, false, false}, {"", 200, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    ByteSlice m{std::string_view(c.method)};
    EXPECT_EQ(response_has_no_body(m, c.status), c.no_body);
    EXPECT_EQ(response_forbids_transfer_encoding(m, c.status), c.forbids_te);
  }
}

TEST(DecideBodyFraming, FirstMatchingRule) {
  FramingFacts none;
  FramingFacts cl5;
  cl5.has_content_length = true;
  cl5.content_length = 5;
  // Keeps has_content_length set, so this is an explicit zero and not an absent length.
  FramingFacts cl0 = cl5;
  cl0.content_length = 0;
  FramingFacts te;
  te.has_transfer_encoding = true;
  te.chunked = true;
  FramingFacts te_bad = te;
  te_bad.after_chunked = true;
  FramingFacts te_gzip;
  te_gzip.has_transfer_encoding = true;
  FramingFacts both = te;
  both.has_content_length = true;
  struct Case {
    const char* name;
    FramingFacts facts;
    FramingFlags flags;
    EngineError error;
    // Defaults for rows that expect an error and so leave out kind and length.
    BodyFramingKind kind = BodyFramingKind::None;
    uint64_t length = 0;
  };
  const FramingFlags request{};
  // Differs from request in the third flag alone, which turns missing framing from None into
  // UntilClose.
  const FramingFlags response{false, false, true};
  const FramingFlags bodyless{true, false, true};
  const FramingFlags forbidden{true, true, true};
  const Case cases[] = {
      {"request without framing", none, request, EngineError::Ok, BodyFramingKind::None, 0},
      {"response without framing", none, response, EngineError::Ok, BodyFramingKind::UntilClose, 0},
      {"content-length", cl5, response, EngineError::Ok, BodyFramingKind::ContentLength, 5},
      {"content-length 0", cl0, request, EngineError::Ok, BodyFramingKind::None, 0},
      {"chunked", te, request, EngineError::Ok, BodyFramingKind::Chunked, 0},
      {"chunked not last", te_bad, request, EngineError::InvalidFraming},
      {"no chunked", te_gzip, response, EngineError::InvalidFraming},
      {"both, even when bodyless", both, bodyless, EngineError::InvalidFraming},
      {"bodyless ignores length", cl5, bodyless, EngineError::Ok, BodyFramingKind::None, 0},
      {"bodyless ignores a bad coding", te_gzip, bodyless, EngineError::Ok, BodyFramingKind::None, 0},
      {"forbidden coding", te, forbidden, EngineError::InvalidFraming},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyFraming fr;
    ASSERT_EQ(decide_body_framing(c.facts, c.flags, &fr), c.error);
    // After an expected error the framing is not examined.
    if (!ok(c.error)) continue;
    EXPECT_EQ(fr.kind, c.kind);
    EXPECT_EQ(fr.length, c.length);
  }
}

}  // namespace
}  // namespace vask
