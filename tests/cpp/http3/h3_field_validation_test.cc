/*
 * Checks the rules that decide whether a decoded HTTP/3 field section is a well-formed request,
 * response or trailer section, and which outgoing field values may be written. Most cases encode
 * name and value pairs with the static QPACK encoder and pass the bytes to a decode function with
 * a new decoder; hex input covers what that route does not produce. Results arrive on two
 * channels: the returned EngineError reports QPACK trouble, while a malformed message returns Ok
 * and puts kMessageError in stream_error. Tests therefore check the return value first, then
 * stream_error, and read the decoded head only when both are good.
 */
#include "http3/h3_field_validation.h"

#include <gtest/gtest.h>

#include <string>

#include "http3/h3_frame.h"
#include "http3/h3_test_util.h"
#include "http3/qpack_encoder.h"

namespace vask::http3 {
namespace {

using test::fields_of;
using test::hex;
using test::list_of;
using test::Pairs;
using test::slice;

// Encodes the pairs in the order given, so a case controls the order of fields on the wire. The
// check is EXPECT and not ASSERT because gtest's fatal assertions need a function returning void.
// An empty list still gives a section that decodes, since QPACK puts a prefix before the field
// lines; zero bytes are a different input, covered in QpackOutcomes.
ByteBuffer static_section(const Pairs& pairs) {
  std::vector<Field> f = fields_of(pairs);
  ByteBuffer out;
  EXPECT_EQ(qpack_encode_static_section(out, list_of(f)), EngineError::Ok);
  return out;
}

// The four pseudo-headers of a valid request. A case that appends a field to this list fails or
// passes because of that field alone, as the first request case shows that the base is accepted.
const Pairs kGet = {{":method", "GET"}, {":scheme", "https"}, {":authority", "s1:8443"}, {":path", "/x?y=1"}};

// Takes base by value, so the shared kGet is never changed. The extra fields go after the base,
// which means an added pseudo-header such as a second :path still comes before any regular field
// and tests repetition, not order.
Pairs with(Pairs base, const Pairs& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// One request and its expected result. Rows with valid set to false stop after the name, fields
// and flag, because the loop does not look at the head of a refused request.
struct RequestCase {
  const char* name;
  Pairs fields;
  bool valid;
  // For CONNECT both target and path are expected to be the authority, for example s1:443, with an
  // empty query.
  const char* target = "";
  const char* path = "";
  const char* query = "";
  // The expected list in order, without pseudo-headers. An :authority turns into a host entry at
  // the front, so kGet plus accept gives host and then accept.
  Pairs headers = {};
  bool is_head = false;
};

// Covers how :authority and host are merged, which pseudo-headers must or must not appear, and
// which names and values are refused. Equal host fields collapse into one entry, but any
// difference between them, or from :authority, makes the request malformed.
TEST(H3RequestSection, Validation) {
  // The scheme decides whether an authority is required, and its case does not matter: HTTP
  // without one is refused just like https, while urn is accepted and yields no host entry. Values
  // may hold an inner HTAB or bytes above 0x7f, but not DEL, other control bytes, or a space or
  // HTAB at either end.
  const RequestCase cases[] = {
      {"request with authority and query", kGet, true, "/x?y=1", "/x", "y=1", {{"host", "s1:8443"}}},
      {"regular fields follow host in order", with(kGet, {{"accept", "*/*"}, {"x-a", "1"}}), true, "/x?y=1", "/x",
       "y=1", {{"host", "s1:8443"}, {"accept", "*/*"}, {"x-a", "1"}}},
      {"host alone gives the host entry",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "h"}, {"x", "1"}}, true, "/", "/", "",
       {{"host", "h"}, {"x", "1"}}},
      // RFC 9114 4.3.1: an http or https request names its authority, not
      // empty and without userinfo.
      {"https without authority or host", {{":method", "GET"}, {":scheme", "https"}, {":path", "/?"}}, false},
      {"http without authority or host", {{":method", "GET"}, {":scheme", "HTTP"}, {":path", "/"}}, false},
      {"a scheme with no mandatory authority", {{":method", "GET"}, {":scheme", "urn"}, {":path", "/?"}}, true,
       "/?", "/", "", {}},
      {"empty host field", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", ""}}, false},
      {"userinfo in :authority", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "u@s1"}},
       false},
      {"CONNECT authority with userinfo", {{":method", "CONNECT"}, {":authority", "u:p@s1:443"}}, false},
      {"authority and an equal host: one host entry", with(kGet, {{"host", "s1:8443"}, {"host", "s1:8443"}}), true,
       "/x?y=1", "/x", "y=1", {{"host", "s1:8443"}}},
      {"authority and a different host", with(kGet, {{"host", "s2"}}), false},
      {"two different host fields",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "a"}, {"host", "b"}}, false},
      {"upper-case field name", with(kGet, {{"Content-Type", "text/plain"}}), false},
      {"te other than trailers", with(kGet, {{"te", "gzip"}}), false},
      {"te: trailers is kept", with(kGet, {{"te", "trailers"}}), true, "/x?y=1", "/x", "y=1",
       {{"host", "s1:8443"}, {"te", "trailers"}}},
      {"connection field", with(kGet, {{"connection", "close"}}), false},
      {"keep-alive field", with(kGet, {{"keep-alive", "5"}}), false},
      {"proxy-connection field", with(kGet, {{"proxy-connection", "x"}}), false},
      {"transfer-encoding field", with(kGet, {{"transfer-encoding", "chunked"}}), false},
      {"upgrade field", with(kGet, {{"upgrade", "h2c"}}), false},
      {"CONNECT with authority only", {{":method", "CONNECT"}, {":authority", "s1:443"}}, true, "s1:443", "s1:443",
       "", {{"host", "s1:443"}}},
      {"CONNECT with a scheme", {{":method", "CONNECT"}, {":authority", "s1:443"}, {":scheme", "https"}}, false},
      {"CONNECT with a path", {{":method", "CONNECT"}, {":authority", "s1:443"}, {":path", "/"}}, false},
      {"CONNECT without authority", {{":method", "CONNECT"}}, false},
      {":protocol pseudo-header", with(kGet, {{":protocol", "websocket"}}), false},
      {"repeated :path", with(kGet, {{":path", "/y"}}), false},
      {"pseudo-header after a regular field", {{":method", "GET"}, {":scheme", "https"}, {"x", "1"}, {":path", "/"}},
       false},
      {"missing :method", {{":scheme", "https"}, {":path", "/"}}, false},
      {"method with a space", {{":method", "G T"}, {":scheme", "https"}, {":path", "/"}}, false},
      {"empty method", {{":method", ""}, {":scheme", "https"}, {":path", "/"}}, false},
      {"missing :scheme", {{":method", "GET"}, {":path", "/"}}, false},
      {"empty :path", {{":method", "GET"}, {":scheme", "https"}, {":path", ""}}, false},
      {"empty :authority", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", ""}}, false},
      {"authority with a space", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a b"}},
       false},
      {"pseudo value with a control byte", {{":method", "GET"}, {":scheme", "https"}, {":path", "/\x01"}}, false},
      {"value with HTAB inside", with(kGet, {{"x", "a\tb"}}), true, "/x?y=1", "/x", "y=1",
       {{"host", "s1:8443"}, {"x", "a\tb"}}},
      {"value ending in HTAB", with(kGet, {{"x", "a\t"}}), false},
      {"value beginning with SP", with(kGet, {{"x", " a"}}), false},
      {"value with DEL", with(kGet, {{"x", "a\x7f"}}), false},
      {"value with obs-text", with(kGet, {{"x", "caf\xc3\xa9"}}), true, "/x?y=1", "/x", "y=1",
       {{"host", "s1:8443"}, {"x", "caf\xc3\xa9"}}},
      {"field name with a separator", with(kGet, {{"x(y)", "1"}}), false},
      {"empty section", {}, false},
      {"HEAD is marked bodyless", {{":method", "HEAD"}, {":scheme", "http"}, {":path", "/h"}, {"host", "h"}}, true,
       "/h", "/h", "", {{"host", "h"}}, true},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each row keeps QPACK state from one case out of the next.
    QpackDecoder d;
    ByteBuffer section = static_section(c.fields);
    H3RequestHead head;
    // Starts at a value that is neither success nor kMessageError, so a decoder that forgets to
    // write the result fails in valid and invalid rows alike.
    uint64_t stream_error = 99;
    // Ok is expected for malformed requests too: their QPACK bytes are sound, and the fault
    // concerns one stream.
    ASSERT_EQ(decode_request_section(d, section.slice(), &head, &stream_error), EngineError::Ok);
    if (!c.valid) {
      EXPECT_EQ(stream_error, h3_error::kMessageError);
      continue;
    }
    ASSERT_EQ(stream_error, 0u);
    // The target keeps the text of :path, and path and query are its two sides around the question
    // mark, which belongs to neither. For /x?y=1 they are /x and y=1; for /? they are / and an
    // empty query.
    EXPECT_EQ(head.target.view(), c.target);
    EXPECT_EQ(head.path.view(), c.path);
    EXPECT_EQ(head.query.view(), c.query);
    EXPECT_EQ(test::pairs_of(view_of(head.headers)), c.headers);
    EXPECT_EQ(head.is_head, c.is_head);
  }
}

TEST(H3RequestSection, EmptyNameIsAMessageError) {
  // A literal name of length 0 cannot be written from a Pairs list through
  // the static encoder without a match, so write the field line directly.
  QpackDecoder d;
  H3RequestHead head;
  uint64_t stream_error = 0;
  // After the two prefix bytes, d1, d7 and c1 refer to the static entries :method GET, :scheme
  // https and :path /. Then 20 starts a literal field line with a name length of 0, and 00 is the
  // length of its value.
  std::vector<uint8_t> section = hex("0000 d1 d7 c1 20 00");
  ASSERT_EQ(decode_request_section(d, slice(section), &head, &stream_error), EngineError::Ok);
  EXPECT_EQ(stream_error, h3_error::kMessageError);
}

// A content-length must be plain digits that fit in 64 bits. Repeated fields are accepted when
// their values agree, and a number one above UINT64_MAX is refused instead of wrapping to 0.
TEST(H3RequestSection, ContentLength) {
  struct Case {
    const char* name;
    // Appended to kGet, so the size check below can count these fields on top of the single host
    // entry.
    Pairs extra;
    bool valid;
    uint64_t length;
  };
  const Case cases[] = {
      {"one value", {{"content-length", "5"}}, true, 5},
      {"two equal values", {{"content-length", "5"}, {"content-length", "5"}}, true, 5},
      {"two different values", {{"content-length", "5"}, {"content-length", "6"}}, false, 0},
      {"largest 64-bit value", {{"content-length", "18446744073709551615"}}, true, UINT64_MAX},
      {"one more than 64 bits", {{"content-length", "18446744073709551616"}}, false, 0},
      {"not digits", {{"content-length", "5a"}}, false, 0},
      {"empty", {{"content-length", ""}}, false, 0},
      {"negative", {{"content-length", "-1"}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QpackDecoder d;
    ByteBuffer section = static_section(with(kGet, c.extra));
    H3RequestHead head;
    uint64_t stream_error = 0;
    ASSERT_EQ(decode_request_section(d, section.slice(), &head, &stream_error), EngineError::Ok);
    EXPECT_EQ(stream_error, c.valid ? 0u : h3_error::kMessageError);
    if (!c.valid) continue;
    // Presence has its own flag because every 64-bit number is a legal length, including
    // UINT64_MAX, so no value is left over to mean absent.
    EXPECT_TRUE(head.has_content_length);
    EXPECT_EQ(head.content_length, c.length);
    // Every content-length field stays in the list.
    EXPECT_EQ(head.headers.size(), 1 + c.extra.size());
  }
}

// Covers results that come from QPACK itself and are returned as an EngineError. Blocked is
// separate from H3Error: the section may be fine, but it refers to a table entry that has not been
// inserted yet.
TEST(H3RequestSection, QpackOutcomes) {
  struct Case {
    const char* name;
    // Hex of the encoder instructions applied before the section. The last row sets the table
    // capacity to 4096 (3fe11f) and inserts :authority with the value s1 (c0 02 7331).
    const char* encoder_stream;
    // Hex of the section. In 0000 ff24 the static index is 63 + 36 = 99, one past the last entry,
    // 98. A first byte of 02 encodes a required insert count of 1, and 80 names the newest dynamic
    // entry, so the same reference blocks without the insert and decodes with it.
    const char* section;
    EngineError error;
  };
  const Case cases[] = {
      {"undecodable section", "", "0000 ff24", EngineError::H3Error},
      {"truncated section", "", "0000 51", EngineError::H3Error},
      {"bad prefix", "", "", EngineError::H3Error},
      {"waits for an insert", "", "0200 80", EngineError::Blocked},
      {"dynamic reference decodes", "3fe11f c0 02 7331", "0200 d1 d7 c1 80", EngineError::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QpackDecoder d;
    std::vector<uint8_t> es = hex(c.encoder_stream);
    // The instructions must be applied first, because the section can use only entries already in
    // the table. Empty input is accepted and leaves nothing inserted.
    ASSERT_EQ(qpack_apply_encoder_stream(d, slice(es)).error, EngineError::Ok);
    std::vector<uint8_t> s = hex(c.section);
    H3RequestHead head;
    uint64_t stream_error = 0;
    EXPECT_EQ(decode_request_section(d, slice(s), &head, &stream_error), c.error);
    // A QPACK failure or a blocked section must not also be reported as a malformed message.
    EXPECT_EQ(stream_error, 0u);
    if (ok(c.error)) {
      EXPECT_EQ(d.required_insert_count, 1u);  // the caller owes a Section Acknowledgment
      EXPECT_EQ(test::pairs_of(view_of(head.headers)), (Pairs{{"host", "s1"}}));
    }
  }
}

// A response needs exactly one :status, placed before the regular fields, with three digits from
// 100 to 599 and not 101. Unlike in a request, host is an ordinary field here and stays where it
// was sent.
TEST(H3ResponseSection, Validation) {
  struct Case {
    const char* name;
    Pairs fields;
    bool valid;
    // Compared only in valid rows; refused rows carry 0 as filler.
    uint16_t status;
    Pairs headers;
  };
  // Whether content-length is allowed depends on the status. With 204 or 1xx even a value of 0 is
  // refused, while 304 may carry a length such as 10 although it has no body.
  const Case cases[] = {
      {"200 with fields", {{":status", "200"}, {"x", "1"}, {"host", "h"}}, true, 200, {{"x", "1"}, {"host", "h"}}},
      {"interim 103 without content-length", {{":status", "103"}, {"link", "</a>"}}, true, 103, {{"link", "</a>"}}},
      {"100", {{":status", "100"}}, true, 100, {}},
      {"599", {{":status", "599"}}, true, 599, {}},
      {"101 is refused", {{":status", "101"}}, false, 0, {}},
      {"099", {{":status", "099"}}, false, 0, {}},
      {"600", {{":status", "600"}}, false, 0, {}},
      {"two digits", {{":status", "20"}}, false, 0, {}},
      {"four digits", {{":status", "2000"}}, false, 0, {}},
      {"sign", {{":status", "+20"}}, false, 0, {}},
      {"missing status", {{"x", "1"}}, false, 0, {}},
      {"second status", {{":status", "200"}, {":status", "200"}}, false, 0, {}},
      {"other pseudo-header", {{":status", "200"}, {":path", "/"}}, false, 0, {}},
      {"status after a regular field", {{"x", "1"}, {":status", "200"}}, false, 0, {}},
      {"204 with content-length 0", {{":status", "204"}, {"content-length", "0"}}, false, 0, {}},
      {"1xx with content-length", {{":status", "103"}, {"content-length", "0"}}, false, 0, {}},
      {"304 with content-length 10", {{":status", "304"}, {"content-length", "10"}}, true, 304,
       {{"content-length", "10"}}},
      {"conflicting content-length",
       {{":status", "200"}, {"content-length", "1"}, {"content-length", "2"}}, false, 0, {}},
      {"connection-specific field", {{":status", "200"}, {"transfer-encoding", "chunked"}}, false, 0, {}},
      {"upper-case name", {{":status", "200"}, {"X-A", "1"}}, false, 0, {}},
      {"empty section", {}, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QpackDecoder d;
    ByteBuffer section = static_section(c.fields);
    H3ResponseHead head;
    uint64_t stream_error = 0;
    ASSERT_EQ(decode_response_section(d, section.slice(), &head, &stream_error), EngineError::Ok);
    EXPECT_EQ(stream_error, c.valid ? 0u : h3_error::kMessageError);
    if (!c.valid) continue;
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(test::pairs_of(view_of(head.headers)), c.headers);
  }
  // The table compares only the status and the field list, so the parsed length of a 304 is
  // checked here.
  QpackDecoder d;
  ByteBuffer section = static_section({{":status", "304"}, {"content-length", "10"}});
  H3ResponseHead head;
  uint64_t stream_error = 0;
  ASSERT_EQ(decode_response_section(d, section.slice(), &head, &stream_error), EngineError::Ok);
  EXPECT_TRUE(head.has_content_length);
  EXPECT_EQ(head.content_length, 10u);
}

// Trailers follow stricter rules than headers: te with the value trailers is fine in a request but
// refused here, as are host, content-length and content-type. An empty section is valid, though it
// is an error for a request or response.
TEST(H3TrailerSection, Validation) {
  struct Case {
    const char* name;
    Pairs fields;
    // The caller says whether the stream has already had trailers. The last row has a field that
    // would otherwise be acceptable and is refused only because this is true.
    bool already_has_trailers;
    bool valid;
  };
  const Case cases[] = {
      {"ordinary trailers", {{"x-checksum", "abc"}, {"grpc-status", "0"}}, false, true},
      {"empty trailer section", {}, false, true},
      {"content-length", {{"content-length", "5"}}, false, false},
      {"host", {{"host", "a"}}, false, false},
      {"pseudo-header", {{":status", "200"}}, false, false},
      {"connection", {{"connection", "close"}}, false, false},
      {"keep-alive", {{"keep-alive", "1"}}, false, false},
      {"proxy-connection", {{"proxy-connection", "1"}}, false, false},
      {"te", {{"te", "trailers"}}, false, false},
      {"content-type", {{"content-type", "text/plain"}}, false, false},
      {"upper-case name", {{"X-Sum", "1"}}, false, false},
      {"bad value", {{"x-sum", "1\r"}}, false, false},
      {"a second trailer section", {{"x-sum", "1"}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QpackDecoder d;
    ByteBuffer section = static_section(c.fields);
    FieldList out;
    uint64_t stream_error = 0;
    ASSERT_EQ(decode_trailer_section(d, section.slice(), c.already_has_trailers, &out, &stream_error),
              EngineError::Ok);
    EXPECT_EQ(stream_error, c.valid ? 0u : h3_error::kMessageError);
    if (c.valid) { EXPECT_EQ(test::pairs_of(out), c.fields); }
  }
}

// The outgoing check is narrower than the incoming one: an HTAB between letters is accepted from a
// peer but may not be sent. A refusal comes back directly as H3Error, as there is no stream_error
// here.
TEST(H3FieldValue, OutgoingRule) {
  struct Case {
    const char* name;
    // A std::string and not a C string, so that the NUL row can give its length of 3. Without that
    // length the value would end at the NUL and be tested as a plain a.
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"inner space", "a b", true},
      {"obs-text", "\xff", true},
      {"HTAB between letters", "a\tb", false},
      {"leading SP", " a", false},
      {"trailing SP", "a ", false},
      {"DEL", "a\x7f", false},
      {"NUL", std::string("a\0b", 3), false},
      {"CR", "a\rb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_h3_field_value(ByteSlice(c.value)), c.ok ? EngineError::Ok : EngineError::H3Error);
  }
}

}  // namespace
}  // namespace vask::http3
