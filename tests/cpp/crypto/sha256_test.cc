#include <gtest/gtest.h>

#include <string>

#include "crypto/hmac_sha256.h"
#include "crypto/sha256.h"
#include "crypto/test_hex.h"

namespace vask::crypto {
namespace {

using testing::hex;
using testing::norm;
using testing::slice;
using testing::unhex;

std::string digest_hex(Sha256 h) {
  uint8_t out[32];
  h.finish(out);
  return hex(out, 32);
}

struct HashCase {
  const char* name;
  std::string message;
  const char* digest;
};

const HashCase kHashCases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownAnswersWhateverTheSplitIntoUpdates) {
  for (const HashCase& c : kHashCases) {
    SCOPED_TRACE(c.name);
    uint8_t out[32];
    sha256(ByteSlice(c.message), out);
    EXPECT_EQ(hex(out, 32), c.digest);
    // Pieces that straddle the 64-byte block boundary in different ways.
    for (size_t piece : {1, 3, 63, 64, 65, 1000}) {
      Sha256 h;
      for (size_t off = 0; off < c.message.size(); off += piece)
        h.update(ByteSlice(c.message).sub(off, std::min(piece, c.message.size() - off)));
      EXPECT_EQ(digest_hex(h), c.digest) << "piece " << piece;
    }
  }
}

TEST(Sha256, FinishResetsTheState) {
  Sha256 h;
  h.update(ByteSlice("abc"));
  uint8_t out[32];
  h.finish(out);
  EXPECT_EQ(digest_hex(h), kHashCases[0].digest);
  h.update(ByteSlice("abc"));
  EXPECT_EQ(digest_hex(h), kHashCases[1].digest);
}

// A TLS 1.3 transcript (the ClientHello and ServerHello of a full
// handshake): the hash point after the ClientHello is taken from a copy, and
// the running state then absorbs the ServerHello.
constexpr const char* kClientHello =
    "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113031302010000910000000b"
    "0009000006736572766572ff01000100000a00140012001d0017001800190100010101020103010400230000003300260024001d002099"
    "381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c002b0003020304000d0020001e04030503060302030804"
    "0805080604010501060102010402050206020202002d00020101001c00024001";
constexpr const char* kServerHello =
    "020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e2692800130100002e00330024001d0020c982"
    "88761120 95fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b00020304";
constexpr const char* kHashThroughServerHello = "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";

TEST(Sha256, CopiesOfTheRunningStateGoOnIndependently) {
  auto ch = unhex(kClientHello);
  auto sh = unhex(kServerHello);
  ASSERT_EQ(ch.size(), 196u);
  ASSERT_EQ(sh.size(), 90u);
  uint8_t only_ch[32];
  sha256(slice(ch), only_ch);

  Sha256 transcript;
  transcript.update(slice(ch));
  Sha256 point = transcript;  // hash point after the ClientHello
  transcript.update(slice(sh));
  Sha256 later = transcript;
  EXPECT_EQ(digest_hex(point), hex(only_ch, 32));
  EXPECT_EQ(digest_hex(later), kHashThroughServerHello);
  // Finishing the copies changed nothing in the original.
  EXPECT_EQ(digest_hex(transcript), kHashThroughServerHello);
  // A copy fed something else diverges without touching its source.
  Sha256 a;
  a.update(slice(ch));
  Sha256 b = a;
  b.update(ByteSlice("x"));
  EXPECT_EQ(digest_hex(a), hex(only_ch, 32));
  EXPECT_NE(digest_hex(b), hex(only_ch, 32));
}

struct MacCase {
  const char* name;
  std::vector<uint8_t> key;
  std::string data;
  const char* mac;
};

TEST(HmacSha256, KnownAnswers) {
  // RFC 4231 test cases 1, 2 and 6 (a key longer than the block is hashed
  // first), plus a key of exactly one block and an empty key.
  const MacCase cases[] = {
      {"short key", std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"text key", unhex("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"key longer than a block", std::vector<uint8_t>(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"key of one block", std::vector<uint8_t>(64, 0x01), "abc",
       "0c462fe9789424c45ebeb37b90d6e879e8e0580849c91a84198b267a90c77250"},
      {"empty key", {}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const MacCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[32];
    hmac_sha256(slice(c.key), ByteSlice(c.data), out);
    EXPECT_EQ(hex(out, 32), c.mac);
    HmacSha256 mac;
    mac.init(slice(c.key));
    for (char ch : c.data) mac.update(reinterpret_cast<const uint8_t*>(&ch), 1);
    mac.finish(out);
    EXPECT_EQ(hex(out, 32), c.mac);
  }
}

}  // namespace
}  // namespace vask::crypto
