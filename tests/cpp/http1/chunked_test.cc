/*
 * Checks chunked request bodies at two levels. The table tests send a complete message through
 * parse_all and compare the resulting event text, covering size lines, data endings, trailers and
 * their limits. The ChunkDecoder tests call decode_chunked_body directly and watch what each call
 * returns and where the cursor stops. There the decoder state and the cursor carry progress from
 * one call to the next, so both must be kept together.
 */
#include "http1/chunked.h"

#include <gtest/gtest.h>

#include <string>

#include "h1_harness.h"

namespace vask {
namespace {

using test::parse_all;

const std::string kHead = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
// The event text kHead produces, which every expected string in the table tests starts with.
const std::string kReq = "REQ POST / 1.1 [Host:a,Transfer-Encoding:chunked]";

struct ChunkCase {
  const char* name;
  std::string body;
  std::string expected;  // events after the Request
};

TEST(ChunkedBody, SizeLinesExtensionsAndDataEndings) {
  // Sixteen size digits are the limit even when the extra ones are zeros, so seventeen digits fail
  // although the value is 3. The size line limit counts extensions but not CRLF: "1;" plus 16381
  // bytes makes 16383 and passes, one more fails. Data is reported before its ending is checked,
  // which is why some rows show DATA abc and then an error. Two adjacent chunks appear as a single
  // DATA entry.
  const ChunkCase cases[] = {
      {"one chunk", "3\r\nabc\r\n0\r\n\r\n", " | DATA abc | EOM []"},
      {"hex digits in both cases", "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n",
       " | DATA 01234567890123456789 | EOM []"},
      {"sixteen digits", "0000000000000003\r\nabc\r\n0\r\n\r\n", " | DATA abc | EOM []"},
      {"seventeen digits", "00000000000000003\r\nabc\r\n0\r\n\r\n", " | ERR InvalidChunk"},
      {"size too large for 64 bits", "10000000000000000\r\n", " | ERR InvalidChunk"},
      {"extension", "3;name=value;x\r\nabc\r\n0;last\r\n\r\n", " | DATA abc | EOM []"},
      {"extension after sixteen digits", "0000000000000003;x\r\nabc\r\n0\r\n\r\n", " | DATA abc | EOM []"},
      {"quoted extension with high bytes", "3;a=\"\xc3\xa9 x\"\r\nabc\r\n0\r\n\r\n", " | DATA abc | EOM []"},
      {"control byte in extension", "3;a\x01\r\nabc\r\n0\r\n\r\n", " | ERR InvalidChunk"},
      {"space before the semicolon", "3 ;x\r\nabc\r\n0\r\n\r\n", " | ERR InvalidChunk"},
      {"space after the size", "3 \r\nabc\r\n0\r\n\r\n", " | ERR InvalidChunk"},
      {"empty size line", "\r\nabc\r\n0\r\n\r\n", " | ERR InvalidChunk"},
      {"size line starting with semicolon", ";x\r\n", " | ERR InvalidChunk"},
      {"non-hex size", "g\r\n", " | ERR InvalidChunk"},
      {"negative size", "-1\r\n", " | ERR InvalidChunk"},
      {"bare LF after the size", "3\nabc\r\n0\r\n\r\n", " | ERR InvalidChunk"},
      {"bare LF after the data", "3\r\nabc\n0\r\n\r\n", " | DATA abc | ERR InvalidChunk"},
      {"CR not followed by LF after the data", "3\r\nabc\rx", " | DATA abc | ERR InvalidChunk"},
      {"data longer than its size", "3\r\nabcd\r\n", " | DATA abc | ERR InvalidChunk"},
      {"size line of 16383 bytes", "1;" + std::string(16381, 'e') + "\r\nz\r\n0\r\n\r\n", " | DATA z | EOM []"},
      {"size line of 16384 bytes", "1;" + std::string(16382, 'e') + "\r\nz\r\n0\r\n\r\n", " | ERR InvalidChunk"},
      {"trailer line of 16384 bytes", "0\r\nX: " + std::string(16381, 't') + "\r\n\r\n", " | ERR InvalidChunk"},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_all(kHead + c.body), kReq + c.expected);
  }
}

TEST(ChunkedBody, Trailers) {
  std::string many;
  for (int i = 0; i < 100; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  // The line endings are not counted. Four lines of 13107 bytes make 52428, so a total of 65536
  // leaves 13108 for the fifth, and 65537 leaves 13109. Each line stays below 16384 bytes, so the
  // line limit cannot trigger before the total does.
  auto bulky = [](size_t total) {  // `total` trailer-line bytes in 5 lines
    std::string t;
    for (int i = 0; i < 4; ++i) t += "X" + std::to_string(i) + ": " + std::string(13107 - 4, 'v') + "\r\n";
    return t + "X4: " + std::string(total - 4 * 13107 - 4, 'v') + "\r\n";
  };
  const ChunkCase cases[] = {
      {"two trailers", "0\r\nX-A: 1\r\nx-b:\t2 \r\n\r\n", " | EOM [X-A:1,x-b:2]"},
      {"trailer with empty value", "0\r\nX:\r\n\r\n", " | EOM [X:]"},
      {"content-length trailer", "0\r\nContent-Length: 5\r\n\r\n", " | ERR InvalidHeader"},
      {"host trailer", "0\r\nHost: a\r\n\r\n", " | ERR InvalidHeader"},
      {"trailer trailer", "0\r\nTrailer: x\r\n\r\n", " | ERR InvalidHeader"},
      {"transfer-encoding trailer in upper case", "0\r\nTRANSFER-ENCODING: chunked\r\n\r\n", " | ERR InvalidHeader"},
      {"malformed trailer line", "0\r\nno colon\r\n\r\n", " | ERR InvalidHeader"},
      {"folded trailer line", "0\r\nX: a\r\n b\r\n\r\n", " | ERR InvalidHeader"},
      {"bare LF in trailers", "0\r\nX: a\n\r\n", " | ERR InvalidChunk"},
      {"100 trailer lines", "0\r\n" + many + "\r\n", ""},
      {"101 trailer lines", "0\r\n" + many + "Y: 1\r\n\r\n", " | ERR MessageTooLong"},
      {"65536 trailer bytes", "0\r\n" + bulky(65536) + "\r\n", ""},
      {"65537 trailer bytes", "0\r\n" + bulky(65537) + "\r\n", " | ERR MessageTooLong"},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = parse_all(kHead + c.body);
    // An empty expectation marks a row that must succeed but whose event text is too long to spell
    // out. The prefix and the absence of ERR are checked instead.
    if (c.expected.empty()) {
      EXPECT_EQ(got.rfind(kReq + " | EOM [X", 0), 0u) << got.substr(0, 100);
      EXPECT_EQ(got.find("ERR"), std::string::npos);
    } else {
      EXPECT_EQ(got, kReq + c.expected);
    }
  }
}

TEST(ChunkedBody, TrailersSurviveStorageGrowth) {
  // Enough trailer lines that trailer_bytes is reallocated several times:
  // every field must still point at its own copy.
  std::string body = "1\r\nz\r\n0\r\n";
  std::string expected = kReq + " | DATA z | EOM [";
  for (int i = 0; i < 60; ++i) {
    // Each value has its own length, 200 to 259 bytes, so a field pointing at another's storage
    // would show up. The 60 lines hold 13770 value bytes, within both the line count and the total
    // size limits.
    std::string v(200 + i, char('a' + i % 26));
    body += "T" + std::to_string(i) + ": " + v + "\r\n";
    expected += (i ? "," : "") + std::string("T") + std::to_string(i) + ":" + v;
  }
  body += "\r\n";
  EXPECT_EQ(parse_all(kHead + body), expected + "]");
}

TEST(ChunkDecoder, StepsThroughABodyAndStopsAtEachBoundary) {
  ChunkDecoder d;
  // The limit matches the longest line tested above, and true selects strict line endings.
  reset_chunk_decoder(d, 16384, true);
  std::string in = "2\r\nab\r\n0\r\nT: 1\r\n\r\nextra";
  LineCursor c{reinterpret_cast<const uint8_t*>(in.data()), in.size(), 0};
  ChunkResult r = decode_chunked_body(d, c);
  ASSERT_EQ(r.kind, ChunkResultKind::DataPiece);
  EXPECT_EQ(test::str(r.bytes), "ab");
  // One call passes over the CRLF after the data and the zero size line before it returns the
  // trailer, without its line ending.
  r = decode_chunked_body(d, c);
  ASSERT_EQ(r.kind, ChunkResultKind::TrailerLine);
  EXPECT_EQ(test::str(r.bytes), "T: 1");
  r = decode_chunked_body(d, c);
  ASSERT_EQ(r.kind, ChunkResultKind::Done);
  EXPECT_EQ(in.substr(c.pos), "extra");  // the decoder stops at the body's end
  // Done is repeatable: calling again does not start on the bytes that follow.
  EXPECT_EQ(decode_chunked_body(d, c).kind, ChunkResultKind::Done);

  // Lenient mode takes bare LFs.
  reset_chunk_decoder(d, 16384, false);
  std::string lax = "1\na\n0\n\n";
  LineCursor lc{reinterpret_cast<const uint8_t*>(lax.data()), lax.size(), 0};
  EXPECT_EQ(decode_chunked_body(d, lc).kind, ChunkResultKind::DataPiece);
  // Takes the LF after the data, the zero size line and the closing blank line in one call,
  // leaving the cursor at 7, the end of the input.
  EXPECT_EQ(decode_chunked_body(d, lc).kind, ChunkResultKind::Done);
  EXPECT_EQ(lc.pos, lax.size());
}

TEST(ChunkDecoder, CrAloneAfterDataWaitsForMore) {
  ChunkDecoder d;
  reset_chunk_decoder(d, 16384, true);
  std::string in = "1\r\na\r";
  LineCursor c{reinterpret_cast<const uint8_t*>(in.data()), in.size(), 0};
  ASSERT_EQ(decode_chunked_body(d, c).kind, ChunkResultKind::DataPiece);
  ChunkResult r = decode_chunked_body(d, c);
  EXPECT_EQ(r.kind, ChunkResultKind::NeedMore);
  EXPECT_EQ(r.error, EngineError::Ok);
  // The four bytes "1\r\na" are consumed but the CR is not, so the next call can see it together
  // with the byte that follows.
  EXPECT_EQ(c.pos, 4u);
  EXPECT_EQ(d.state, ChunkState::DataCrlf);
}

}  // namespace
}  // namespace vask
