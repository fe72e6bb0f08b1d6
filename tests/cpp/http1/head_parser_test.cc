/*
 * Runs tables of byte strings through the HTTP/1 line and field parsers and compares the returned
 * error, the sliced pieces and the collected facts with expected values. Each stage is called on
 * its own: request, status and field lines are split into slices, interpret_field turns a split
 * field into entries of a HeadFacts, and read_crlf_line cuts one line out of a buffer. A HeadFacts
 * carries state from one field to the next, so the repeat tests feed several values into the same
 * one. The closing tests sweep letter case, byte values and byte positions to check the quick
 * scans against the slower rules.
 */
#include "http1/head_parser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "h1_harness.h"
#include "http1/line_reader.h"

namespace vask {
namespace {

using test::str;

// The three expected pieces stay null for refused lines. The loop leaves such a row before it
// reads them, so a new row with EngineError::Ok must fill in all three.
struct RequestLineCase {
  const char* name;
  const char* line;
  EngineError error;
  const char* method = nullptr;
  const char* target = nullptr;
  const char* version = nullptr;
};

TEST(RequestLine, AcceptsTokensTargetsAndVersionsAndRefusesTheRest) {
  // The separators are single spaces: a second space, a tab or a trailing space makes the line
  // invalid. The minor version is one digit, so HTTP/1.9 is accepted and yields 1.9, while
  // HTTP/1.10 is refused. Method names are checked as tokens and not against a list, which is why
  // M-SEARCH* passes and GE(T does not.
  const RequestLineCase cases[] = {
      {"plain", "GET / HTTP/1.1", EngineError::Ok, "GET", "/", "1.1"},
      {"odd method token", "M-SEARCH* /a?b=c HTTP/1.0", EngineError::Ok, "M-SEARCH*", "/a?b=c", "1.0"},
      {"absolute form", "GET http://h/x HTTP/1.1", EngineError::Ok, "GET", "http://h/x", "1.1"},
      {"high bytes in target", "GET /\xc3\xa9 HTTP/1.1", EngineError::Ok, "GET", "/\xc3\xa9", "1.1"},
      {"version 1.9", "GET / HTTP/1.9", EngineError::Ok, "GET", "/", "1.9"},
      {"empty", "", EngineError::InvalidLine},
      {"two spaces after method", "GET  / HTTP/1.1", EngineError::InvalidLine},
      {"two spaces after target", "GET /  HTTP/1.1", EngineError::InvalidLine},
      {"lower-case protocol", "GET / http/1.1", EngineError::InvalidLine},
      {"space after version", "GET / HTTP/1.1 ", EngineError::InvalidLine},
      {"http 2", "GET / HTTP/2.0", EngineError::InvalidLine},
      {"two-digit minor", "GET / HTTP/1.10", EngineError::InvalidLine},
      {"no version", "GET /", EngineError::InvalidLine},
      {"quote in target", "GET /\"x HTTP/1.1", EngineError::InvalidLine},
      {"tab separator", "GET\t/ HTTP/1.1", EngineError::InvalidLine},
      {"control byte in target", "GET /\x01 HTTP/1.1", EngineError::InvalidLine},
      {"empty method", " / HTTP/1.1", EngineError::InvalidLine},
      {"separator in method", "GE(T / HTTP/1.1", EngineError::InvalidLine},
  };
  for (const RequestLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestLine rl;
    ASSERT_EQ(parse_request_line(ByteSlice(std::string_view(c.line)), &rl), c.error);
    // On a refused line the expected strings are null, so the comparisons below must not run.
    if (!ok(c.error)) continue;
    EXPECT_EQ(str(rl.method), c.method);
    EXPECT_EQ(str(rl.target), c.target);
    EXPECT_EQ(str(rl.version), c.version);
  }
}

// The line is a std::string because one row holds a NUL byte. That row gives its length, 16,
// explicitly; a plain literal would end at the NUL and the row would test a shorter line that is
// accepted.
struct StatusLineCase {
  const char* name;
  std::string line;
  EngineError error;
  unsigned status = 0;
  const char* reason = nullptr;
};

TEST(StatusLine, ParsesCodeAndReasonAndRefusesTheRest) {
  // Twelve bytes are the shortest accepted line: eight for the protocol, a space and three digits,
  // as in HTTP/1.1 204. Whatever follows must begin with a space, so 200OK is refused, and a lone
  // trailing space gives an empty reason. The status range is 100 to 599, with 099 and 600 as the
  // first values outside it. Tabs and bytes from 0x80 up are allowed in the reason, other control
  // bytes and DEL are not.
  const StatusLineCase cases[] = {
      {"with reason", "HTTP/1.1 200 OK", EngineError::Ok, 200, "OK"},
      {"exactly twelve bytes", "HTTP/1.1 204", EngineError::Ok, 204, ""},
      {"empty reason after space", "HTTP/1.0 404 ", EngineError::Ok, 404, ""},
      {"reason with tab and high bytes", "HTTP/1.1 500 a\tb \xff", EngineError::Ok, 500, "a\tb \xff"},
      {"lowest", "HTTP/1.1 100 Continue", EngineError::Ok, 100, "Continue"},
      {"highest", "HTTP/1.1 599 x", EngineError::Ok, 599, "x"},
      {"status 99", "HTTP/1.1 099 x", EngineError::InvalidLine},
      {"status 600", "HTTP/1.1 600 x", EngineError::InvalidLine},
      {"two-digit status", "HTTP/1.1 20 OK", EngineError::InvalidLine},
      {"no space before reason", "HTTP/1.1 200OK", EngineError::InvalidLine},
      {"control byte in reason", std::string("HTTP/1.1 200 O\x01K"), EngineError::InvalidLine},
      {"DEL in reason", "HTTP/1.1 200 O\x7fK", EngineError::InvalidLine},
      {"NUL in reason", std::string("HTTP/1.1 200 O\0K", 16), EngineError::InvalidLine},
      {"lower-case protocol", "http/1.1 200 OK", EngineError::InvalidLine},
      {"http 2", "HTTP/2.0 200 OK", EngineError::InvalidLine},
      {"too short", "HTTP/1.1 20", EngineError::InvalidLine},
      {"empty", "", EngineError::InvalidLine},
  };
  for (const StatusLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    StatusLine sl;
    ASSERT_EQ(parse_status_line(ByteSlice(c.line), &sl), c.error);
    if (!ok(c.error)) continue;
    EXPECT_EQ(sl.status, c.status);
    EXPECT_EQ(str(sl.reason), c.reason);
    // The version slice leaves out the protocol name: HTTP/ takes five bytes, so the three bytes
    // from offset 5 are the digit, dot and digit, such as 1.1.
    EXPECT_EQ(str(sl.version), c.line.substr(5, 3));
  }
}

// As with status lines, a std::string keeps the bytes behind an embedded NUL. The row "X: a\0b"
// passes 6 as its length for that reason.
struct FieldLineCase {
  const char* name;
  std::string line;
  EngineError error;
  const char* field_name = nullptr;
  const char* value = nullptr;
};

TEST(FieldLine, SplitsNameAndTrimmedValueAndRefusesMalformedLines) {
  // The first colon ends the name, so "X: a:b" gives X and a:b. Spaces and tabs are cut from both
  // ends of the value but kept inside it, which leaves "v v" in the trimmed row. The name gets no
  // such leniency: a space before the colon is refused, and so is a line that starts with a space
  // or tab, since that would continue the previous field.
  const FieldLineCase cases[] = {
      {"plain", "Host: example.com", EngineError::Ok, "Host", "example.com"},
      {"no space", "a:b", EngineError::Ok, "a", "b"},
      {"trimmed both ends", "X-A: \t v v \t ", EngineError::Ok, "X-A", "v v"},
      {"empty value", "X-Empty:", EngineError::Ok, "X-Empty", ""},
      {"only whitespace value", "X-Empty:  \t", EngineError::Ok, "X-Empty", ""},
      {"colon in value", "X: a:b", EngineError::Ok, "X", "a:b"},
      {"obs-text in value", "X: caf\xc3\xa9", EngineError::Ok, "X", "caf\xc3\xa9"},
      {"empty line", "", EngineError::InvalidHeader},
      {"obsolete fold (space)", " folded", EngineError::InvalidHeader},
      {"obsolete fold (tab)", "\tfolded", EngineError::InvalidHeader},
      {"space before colon", "Host : x", EngineError::InvalidHeader},
      {"no colon", "Host x", EngineError::InvalidHeader},
      {"empty name", ": x", EngineError::InvalidHeader},
      {"separator in name", "Ho(st: x", EngineError::InvalidHeader},
      {"NUL in value", std::string("X: a\0b", 6), EngineError::InvalidHeader},
      {"CR in value", "X: a\rb", EngineError::InvalidHeader},
      {"DEL in value", "X: a\x7f", EngineError::InvalidHeader},
      {"control byte in value", "X: \x1f", EngineError::InvalidHeader},
  };
  for (const FieldLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Field f;
    ASSERT_EQ(parse_field_line(ByteSlice(c.line), &f), c.error);
    if (!ok(c.error)) continue;
    // The name comes back in the case it was received in; ignoring case is left to the code that
    // looks names up.
    EXPECT_EQ(str(f.name_slice()), c.field_name);
    EXPECT_EQ(str(f.value_slice()), c.value);
  }
}

// The value is treated as a comma-separated list, and a token has to equal a whole element once
// spaces and tabs around it are cut. Empty elements are passed over, so "foo,,close," still
// matches close. A longer word that merely contains the token, such as closed or x-close, does not
// match.
TEST(FieldHasToken, MatchesWholeTrimmedElementsIgnoringCase) {
  struct Case {
    const char* value;
    const char* token;
    bool found;
  };
  const Case cases[] = {
      {"close", "close", true},
      {"Keep-Alive, CLOSE", "close", true},
      {" \tclose\t ", "close", true},
      {"foo,,close,", "close", true},
      {"closed", "close", false},
      {"x-close", "close", false},
      {"clo se", "close", false},
      {"", "close", false},
      {"a, 100-Continue", "100-continue", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(field_has_token(ByteSlice(std::string_view(c.value)), ByteSlice(std::string_view(c.token))), c.found);
  }
}

TEST(ContentLengthField, ValidatesDigitsRangeAndRepeats) {
  struct Case {
    const char* name;
    std::vector<const char*> values;
    EngineError error;
    uint64_t length = 0;
  };
  // A repeat must be written the same way as the first value, since 5 followed by 05 is refused
  // although both mean five. The upper edge is exact: 18446744073709551615 is the largest 64-bit
  // value and is accepted, and one more is refused instead of wrapping round to zero.
  const Case cases[] = {
      {"single", {"42"}, EngineError::Ok, 42},
      {"equal repeat", {"7", "7"}, EngineError::Ok, 7},
      {"largest", {"18446744073709551615"}, EngineError::Ok, UINT64_MAX},
      {"numerically equal but written differently", {"5", "05"}, EngineError::InvalidFraming},
      {"different", {"5", "6"}, EngineError::InvalidFraming},
      {"plus sign", {"+5"}, EngineError::InvalidFraming},
      {"minus sign", {"-1"}, EngineError::InvalidFraming},
      {"empty", {""}, EngineError::InvalidFraming},
      {"list", {"5, 5"}, EngineError::InvalidFraming},
      {"hex", {"0x10"}, EngineError::InvalidFraming},
      {"overflow", {"18446744073709551616"}, EngineError::InvalidFraming},
      {"inner space", {"1 2"}, EngineError::InvalidFraming},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One HeadFacts is shared by all values of a row, because a repeated field can only be judged
    // against what the earlier one stored. With a fresh object per value, the row 5 then 6 would
    // be accepted.
    HeadFacts facts;
    EngineError got = EngineError::Ok;
    for (const char* v : c.values) {
      Field f = Field::of(ByteSlice("Content-Length"), ByteSlice(std::string_view(v)));
      got = interpret_field(f, &facts);
      // Stopping at the first error keeps it in got, so a later value cannot replace it with Ok.
      if (!ok(got)) break;
    }
    ASSERT_EQ(got, c.error);
    if (ok(c.error)) {
      EXPECT_TRUE(facts.framing.has_content_length);
      EXPECT_EQ(facts.framing.content_length, c.length);
    }
  }
}

TEST(TransferEncodingField, TracksWhetherChunkedIsTheOnlyFinalCoding) {
  struct Case {
    std::vector<const char*> values;
    bool chunked;
    bool after_chunked;
  };
  // An odd order of codings is recorded and not refused: interpret_field returns Ok for all of
  // these rows. When something follows chunked, the chunked flag stays set and after_chunked is
  // set as well, so a user of the facts has to look at both. An empty last element, as in
  // "chunked, ", does not count as a coding that follows.
  const Case cases[] = {
      {{"chunked"}, true, false},
      {{"gzip, chunked"}, true, false},
      {{"gzip", "CHUNKED"}, true, false},
      {{"chunked, "}, true, false},
      {{"chunked, gzip"}, true, true},
      {{"chunked", "chunked"}, true, true},
      {{"gzip"}, false, false},
      {{"xchunked"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values[0]);
    // The flags build up across fields, so gzip in one field and CHUNKED in the next give the same
    // result as the single list "gzip, chunked".
    HeadFacts facts;
    for (const char* v : c.values)
      ASSERT_EQ(interpret_field(Field::of(ByteSlice("transfer-encoding"), ByteSlice(std::string_view(v))), &facts),
                EngineError::Ok);
    EXPECT_TRUE(facts.framing.has_transfer_encoding);
    EXPECT_EQ(facts.framing.chunked, c.chunked);
    EXPECT_EQ(facts.framing.after_chunked, c.after_chunked);
  }
}

TEST(ReadCrlfLine, HonoursTheLimitAndStrictness) {
  struct Case {
    const char* name;
    std::string input;
    uint64_t limit;
    bool strict;
    LineStatus status;
    EngineError error;
    const char* line;
    // The cursor moves past the line ending when a line is returned and otherwise stays at 0, so
    // the caller can retry from the same place once more bytes have arrived.
    uint64_t pos_after;
  };
  // The limit covers the line and its CR but not the LF. With a limit of 5, abcd and its CR make 5
  // and pass, while abcde and its CR make 6 and fail. The limit also applies before a line ending
  // is seen: eleven bytes against a limit of 10 fail at once instead of waiting for more. A CR
  // without an LF behind it is ordinary line content.
  const Case cases[] = {
      {"crlf line", "abc\r\nrest", 10, true, LineStatus::Line, EngineError::Ok, "abc", 5},
      {"empty line", "\r\n", 10, true, LineStatus::Line, EngineError::Ok, "", 2},
      {"limit counts the CR", "abcd\r\n", 5, true, LineStatus::Line, EngineError::Ok, "abcd", 6},
      {"one over the limit", "abcde\r\n", 5, true, LineStatus::Error, EngineError::MessageTooLong, "", 0},
      {"bare LF strict", "abc\n", 10, true, LineStatus::Error, EngineError::BareLf, "", 0},
      {"bare LF lenient", "abc\n", 10, false, LineStatus::Line, EngineError::Ok, "abc", 4},
      {"incomplete", "abc\r", 10, true, LineStatus::NoLine, EngineError::Ok, "", 0},
      {"incomplete over the limit", "abcdefghijk", 10, true, LineStatus::Error, EngineError::MessageTooLong, "", 0},
      {"CR inside the line stays", "a\rb\r\n", 10, true, LineStatus::Line, EngineError::Ok, "a\rb", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineCursor cur{reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size(), 0};
    LineResult r = read_crlf_line(cur, c.limit, c.strict);
    ASSERT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(cur.pos, c.pos_after);
    // The line slice is compared only when a line was returned; in the other rows the expected
    // text is a placeholder.
    if (r.status == LineStatus::Line) { EXPECT_EQ(str(r.line), c.line); }
  }
}

}  // namespace
}  // namespace vask

namespace vask {
namespace {

// The pre-test in front of interpret_field must let through every field
// that interpret_field reads, in any case.
TEST(InterpretedFields, PassThePreTestInAnyCase) {
  const char* names[] = {"host", "expect", "upgrade", "connection", "content-length", "transfer-encoding"};
  for (const char* lower : names) {
    std::string upper = lower, mixed = lower;
    // Fills upper completely and takes every second letter of it into mixed, starting with the
    // first, so host becomes HOST and HoSt.
    for (size_t i = 0; i < upper.size(); ++i) {
      // The cast matters because std::toupper is undefined for negative values, which a plain char
      // may hold.
      upper[i] = char(std::toupper(static_cast<unsigned char>(upper[i])));
      if (i % 2 == 0) mixed[i] = upper[i];
    }
    for (const std::string& name : {std::string(lower), upper, mixed}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(field_may_be_interpreted(ByteSlice(name)));
      // And interpret_field does read it: a value it cannot accept is refused
      // or recorded.
      HeadFacts facts;
      // One value serves all six names: it holds close, 100-continue and chunked as list elements
      // and is not a number, so content-length refuses it. The length 31 is counted by hand and
      // must change together with the text. HeadFacts is new for each spelling, so no earlier name
      // can satisfy the check below.
      Field f{reinterpret_cast<const uint8_t*>(name.data()), name.size(),
              reinterpret_cast<const uint8_t*>("x, close, 100-continue, chunked"), 31};
      EngineError err = interpret_field(f, &facts);
      EXPECT_TRUE(!ok(err) || facts.host_count == 1 || facts.expect_continue || facts.upgrade.ptr != nullptr ||
                  facts.conn_close || facts.framing.has_transfer_encoding);
    }
  }
}

// Uses the table-driven span_of as the reference for span_of_tchar. The lengths lie below, at and
// just above 16, with a longer one added, so that a single odd byte meets both whole blocks and
// remainders.
TEST(TcharSpan, AgreesWithTheTableForEveryByteAtEveryPosition) {
  for (size_t len : {3, 16, 17, 40}) {
    for (int byte = 0; byte < 256; ++byte) {
      for (size_t at = 0; at < len; ++at) {
        // All other bytes are a plain letter, so the byte under test alone decides where the span
        // ends.
        std::string name(len, 'a');
        name[at] = char(byte);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(name.data());
        ASSERT_EQ(span_of_tchar(p, len), span_of(kTchar, p, len)) << byte << " at " << at << " of " << len;
      }
    }
  }
}

TEST(FieldValueBytes, EveryPositionOfEveryBlockIsChecked) {
  struct Case {
    uint8_t byte;
    bool allowed;
  };
  const Case cases[] = {
      {0x00, false}, {0x08, false}, {0x0a, false}, {0x0d, false}, {0x1f, false}, {0x7f, false},
      {0x09, true},  {0x20, true},  {0x7e, true},  {0x80, true},  {0xff, true},
  };
  // Values shorter than a block, of exactly one, and of several with an
  // overlapping last block.
  for (size_t len : {5, 8, 16, 21, 40}) {
    for (const Case& c : cases) {
      for (size_t at = 0; at < len; ++at) {
        SCOPED_TRACE(std::to_string(c.byte) + " at " + std::to_string(at) + " of " + std::to_string(len));
        std::string line = "X: " + std::string(len, 'v');
        // The value starts at offset 3, after the name, the colon and one space, so this puts the
        // tested byte at index at of the value.
        line[3 + at] = char(c.byte);
        Field f;
        EngineError err = parse_field_line(ByteSlice(line), &f);
        // Whitespace at the ends is trimmed, not refused.
        EXPECT_EQ(ok(err), c.allowed);
      }
    }
  }
}

}  // namespace
}  // namespace vask
