/*
 * Runs a one-block AES-128 key object and an AES-128-GCM key object against published answers,
 * through the reusable objects and the one-shot functions. Two builders supply the GCM vectors, a
 * server packet with 99 bytes of plaintext and an integrity tag with none, and the tests work on
 * fresh copies they may spoil. A key object has to be initialised before use, may be given a new
 * key later, and is left unready when moved from. Failure is checked as strictly as success, by
 * the error code and by what is left in the output buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "crypto/aes_block.h"
#include "crypto/aes_gcm.h"
#include "crypto/test_hex.h"

namespace vask::crypto {
namespace {

using testing::hex;
using testing::norm;
using testing::slice;
using testing::unhex;

// QUIC Initial header-protection keys and samples with their masks.
struct BlockCase {
  const char* name;
  const char* key;
  const char* in;
  // Hex digits of the expected start of the block, compared over their own length: the mask rows
  // give 10 digits for the 5 bytes header protection uses, the last row all 32.
  const char* out_prefix;
};

const BlockCase kBlockCases[] = {
    {"client initial mask", "9f50449e04a0e810283a1e9933adedd2", "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
    {"server initial mask", "c206b8d9b9f0f37644430b490eeaa314", "2cd0991cd25b0aac406a5816b6394100", "2ec0d8356a"},
    // FIPS-197 Appendix C.1.
    {"fips-197 block", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
};

TEST(Aes128Block, KnownAnswersWithOneKeyObjectReusedAndOneShot) {
  for (const BlockCase& c : kBlockCases) {
    SCOPED_TRACE(c.name);
    auto key = unhex(c.key);
    auto in = unhex(c.in);
    Aes128BlockKey k;
    ASSERT_EQ(k.init(key.data()), EngineError::Ok);
    // Several blocks through the same context must each be the same
    // independent encryption (no chaining state may leak between calls).
    for (int round = 0; round < 3; ++round) {
      uint8_t out[16];
      ASSERT_EQ(k.encrypt_block(in.data(), out), EngineError::Ok);
      EXPECT_EQ(hex(out, 16).substr(0, std::strlen(c.out_prefix)), c.out_prefix);
    }
    uint8_t one_shot[16];
    ASSERT_EQ(aes128_encrypt_block(key.data(), in.data(), one_shot), EngineError::Ok);
    EXPECT_EQ(hex(one_shot, 16).substr(0, std::strlen(c.out_prefix)), c.out_prefix);
    // In place.
    uint8_t buf[16];
    std::memcpy(buf, in.data(), 16);
    ASSERT_EQ(k.encrypt_block(buf, buf), EngineError::Ok);
    EXPECT_EQ(hex(buf, 16), hex(one_shot, 16));
  }
}

TEST(Aes128Block, ReinitMoveAndFree) {
  auto k1 = unhex(kBlockCases[0].key);
  auto k2 = unhex(kBlockCases[1].key);
  auto in = unhex(kBlockCases[1].in);
  Aes128BlockKey k;
  uint8_t out[16];
  EXPECT_FALSE(k.ready());
  EXPECT_EQ(k.encrypt_block(in.data(), out), EngineError::CryptoError);
  ASSERT_EQ(k.init(k1.data()), EngineError::Ok);
  ASSERT_EQ(k.init(k2.data()), EngineError::Ok);  // replaces the first key
  Aes128BlockKey moved(std::move(k));
  EXPECT_FALSE(k.ready());
  ASSERT_TRUE(moved.ready());
  ASSERT_EQ(moved.encrypt_block(in.data(), out), EngineError::Ok);
  // Input 1 under key 1 gives the second row's mask, so this match proves that the second init
  // took effect and that the move carried that key along.
  EXPECT_EQ(hex(out, 5), kBlockCases[1].out_prefix);
  Aes128BlockKey assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.ready());
  ASSERT_EQ(assigned.encrypt_block(in.data(), out), EngineError::Ok);
  assigned.free();
  // A second free on an already empty object must do no harm.
  assigned.free();
  EXPECT_FALSE(assigned.ready());
}

// The QUIC Initial packet of a server (packet number 1): the unprotected
// header is the associated data, the payload the plaintext, and the bytes
// after the header in the protected packet are ciphertext and tag.
constexpr const char* kServerKey = "cf3a5331653c364c88f0f379b6067e37";
constexpr const char* kServerNonce = "0ac1493ca1905853b0bba03f";  // IV ^ packet number 1
// The 20 header bytes before header protection. The packet below starts with cf and ends its
// header with c0d9 because the mask 2ec0d8356a was applied: c1 ^ 0e = cf, using the low four bits
// of 2e, and 0001 ^ c0d8 = c0d9.
constexpr const char* kServerHeader = "c1000000010008f067a5502a4262b50040750001";
constexpr const char* kServerPayload =
    "02000000000600405a020000560303ee fce7f7b37ba1d1632e96677825ddf739"
    "88cfc79825df566dc5430b9a045a1200 130100002e00330024001d00209d3c94"
    "0d89690b84d08a60993c144eca684d10 81287c834d5311bcf32bb9da1a002b00"
    "020304";
constexpr const char* kServerPacket =
    "cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a"
    "5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3"
    "dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84"
    "022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4"
    "2158407dd074ee";

// One sealed message with all its inputs. The sealed bytes are the ciphertext followed directly by
// the 16-byte tag, so they are 16 longer than the plaintext.
struct GcmVector {
  std::vector<uint8_t> key, nonce, aad, plaintext, sealed;
};

GcmVector server_initial() {
  GcmVector v{unhex(kServerKey), unhex(kServerNonce), unhex(kServerHeader), unhex(kServerPayload), {}};
  auto packet = unhex(kServerPacket);
  // Drops the 20 header bytes, leaving 135 - 20 = 115 bytes: 99 of ciphertext and 16 of tag. The
  // associated data cannot be taken from the packet, since the header is masked there.
  v.sealed.assign(packet.begin() + 20, packet.end());
  return v;
}

// The version 1 Retry integrity tag: empty plaintext, the pseudo-packet as
// associated data.
GcmVector retry_tag() {
  return {unhex("be0c690b9f66575a1d766b54e368c84e"), unhex("461599d35d632bf2239825bb"),
          unhex("088394c8f03e515708" "ff000000010008f067a5502a4262b5746f6b656e"), {},
          unhex("04a265ba2eff4d829058fb3f0f2496ba")};
}

TEST(Aes128Gcm, KnownAnswersSealAndOpen) {
  for (const GcmVector& v : {server_initial(), retry_tag()}) {
    SCOPED_TRACE(hex(v.aad));
    Aes128GcmKey k;
    ASSERT_EQ(k.init(v.key.data()), EngineError::Ok);
    std::vector<uint8_t> out(v.plaintext.size() + 16);
    ASSERT_EQ(k.seal(v.nonce.data(), slice(v.aad), slice(v.plaintext), out.data()), EngineError::Ok);
    EXPECT_EQ(hex(out), hex(v.sealed));
    // The one byte beyond the plaintext, filled with 0xee, serves as a guard. It also gives the
    // empty Retry plaintext a buffer of one byte, so that back() is defined.
    std::vector<uint8_t> opened(v.plaintext.size() + 1, 0xee);
    ASSERT_EQ(k.open(v.nonce.data(), slice(v.aad), slice(v.sealed), opened.data()), EngineError::Ok);
    EXPECT_EQ(hex(opened.data(), v.plaintext.size()), hex(v.plaintext));
    EXPECT_EQ(opened.back(), 0xee);  // nothing written past the plaintext

    std::vector<uint8_t> one_shot(v.plaintext.size() + 16);
    ASSERT_EQ(aes128_gcm_seal(v.key.data(), v.nonce.data(), slice(v.aad), slice(v.plaintext), one_shot.data()),
              EngineError::Ok);
    EXPECT_EQ(hex(one_shot), hex(v.sealed));
    ASSERT_EQ(aes128_gcm_open(v.key.data(), v.nonce.data(), slice(v.aad), slice(v.sealed), opened.data()),
              EngineError::Ok);
  }
}

TEST(Aes128Gcm, PlaintextInPiecesSealsAsTheWhole) {
  GcmVector v = server_initial();
  Aes128GcmKey k;
  ASSERT_EQ(k.init(v.key.data()), EngineError::Ok);
  const size_t n = v.plaintext.size();
  // Cuts at block edges, inside blocks, empty pieces, one byte at the end.
  const std::vector<std::vector<size_t>> cuts = {{}, {0}, {16}, {1}, {7, 8}, {5, 5, 40}, {n - 1}, {3, n / 2, n / 2 + 1, n}};
  for (const std::vector<size_t>& cut : cuts) {
    std::vector<ByteSlice> pieces;
    size_t from = 0;
    // Cut positions are offsets into the plaintext and must not decrease, or at - from would wrap.
    // With n = 99, {5, 5, 40} gives pieces of 5, 0, 35 and 59 bytes, the last one added after the
    // loop.
    for (size_t at : cut) {
      pieces.push_back(ByteSlice(v.plaintext.data() + from, at - from));
      from = at;
    }
    pieces.push_back(ByteSlice(v.plaintext.data() + from, n - from));
    std::vector<uint8_t> out(n + 16);
    ASSERT_EQ(k.seal(v.nonce.data(), slice(v.aad), pieces.data(), pieces.size(), out.data()), EngineError::Ok);
    EXPECT_EQ(hex(out), hex(v.sealed)) << pieces.size() << " pieces";
  }
}

TEST(Aes128Gcm, InPlaceAndInterleavedUseOfOneKey) {
  GcmVector v = server_initial();
  Aes128GcmKey k;
  ASSERT_EQ(k.init(v.key.data()), EngineError::Ok);
  std::vector<uint8_t> buf(v.plaintext.size() + 16);
  for (int round = 0; round < 3; ++round) {
    // Seal in place, open in place, and a failed open in between must not
    // disturb the next operation on the same context.
    std::memcpy(buf.data(), v.plaintext.data(), v.plaintext.size());
    ASSERT_EQ(k.seal(v.nonce.data(), slice(v.aad), ByteSlice(buf.data(), v.plaintext.size()), buf.data()),
              EngineError::Ok);
    EXPECT_EQ(hex(buf), hex(v.sealed));
    // Spoils a copy and opens it into a separate buffer, because a failed open zeroes its output
    // and would destroy the sealed bytes still needed in buf.
    std::vector<uint8_t> bad = v.sealed;
    bad[3] ^= 1;
    std::vector<uint8_t> junk(bad.size());
    EXPECT_EQ(k.open(v.nonce.data(), slice(v.aad), slice(bad), junk.data()), EngineError::DecryptFailed);
    ASSERT_EQ(k.open(v.nonce.data(), slice(v.aad), ByteSlice(buf.data(), buf.size()), buf.data()), EngineError::Ok);
    EXPECT_EQ(hex(buf.data(), v.plaintext.size()), hex(v.plaintext));
  }
}

TEST(Aes128Gcm, FailedOpenZeroesTheOutput) {
  struct Case {
    const char* name;
    void (*spoil)(GcmVector&);
  };
  const Case cases[] = {
      {"ciphertext bit", [](GcmVector& v) { v.sealed[0] ^= 0x80; }},
      {"tag bit", [](GcmVector& v) { v.sealed.back() ^= 0x01; }},
      {"associated data", [](GcmVector& v) { v.aad[19] ^= 0x01; }},
      {"nonce", [](GcmVector& v) { v.nonce[11] ^= 0x01; }},
      {"key", [](GcmVector& v) { v.key[0] ^= 0x01; }},
      {"truncated by one byte", [](GcmVector& v) { v.sealed.pop_back(); }},
      {"sealed data with extra byte", [](GcmVector& v) { v.sealed.push_back(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GcmVector v = server_initial();
    c.spoil(v);
    Aes128GcmKey k;
    ASSERT_EQ(k.init(v.key.data()), EngineError::Ok);
    // Filled with 0xaa so that zeros found afterwards must come from the call. The buffer is as
    // long as the sealed data, which leaves 16 bytes behind the output to watch.
    std::vector<uint8_t> out(v.sealed.size(), 0xaa);
    EXPECT_EQ(k.open(v.nonce.data(), slice(v.aad), slice(v.sealed), out.data()), EngineError::DecryptFailed);
    // The output length follows the spoiled data: 99 bytes in the bit-flip rows, 98 when a byte
    // was removed and 100 when one was added.
    for (size_t i = 0; i < v.sealed.size() - 16; ++i) ASSERT_EQ(out[i], 0) << "byte " << i;
    // The tag area is not part of the output and stays untouched.
    EXPECT_EQ(out[v.sealed.size() - 16], 0xaa);

    // Refilled so that the one-shot call is judged on its own writes, not on zeros left by the
    // call before.
    std::fill(out.begin(), out.end(), 0xaa);
    EXPECT_EQ(aes128_gcm_open(v.key.data(), v.nonce.data(), slice(v.aad), slice(v.sealed), out.data()),
              EngineError::DecryptFailed);
    for (size_t i = 0; i < v.sealed.size() - 16; ++i) ASSERT_EQ(out[i], 0) << "byte " << i;
  }
}

TEST(Aes128Gcm, InputsShorterThanTheTagAndUnreadyKeys) {
  GcmVector v = server_initial();
  Aes128GcmKey k;
  uint8_t out[32] = {};
  // Not ready: sealing refuses, opening refuses and zeroes.
  EXPECT_EQ(k.seal(v.nonce.data(), slice(v.aad), slice(v.plaintext), out), EngineError::CryptoError);
  std::memset(out, 0xaa, sizeof out);
  // 20 sealed bytes are 4 of ciphertext and 16 of tag, so 4 output bytes must be cleared even
  // though no key is set.
  EXPECT_EQ(k.open(v.nonce.data(), slice(v.aad), ByteSlice(v.sealed.data(), 20), out), EngineError::CryptoError);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 0);
  ASSERT_EQ(k.init(v.key.data()), EngineError::Ok);
  // With fewer than 16 bytes there is no whole tag, and an unsigned length - 16 would wrap, so
  // these lengths have to be refused as they are.
  for (size_t len : {0, 1, 15}) {
    EXPECT_EQ(k.open(v.nonce.data(), slice(v.aad), ByteSlice(v.sealed.data(), len), out), EngineError::DecryptFailed);
  }
  // Exactly a tag: the empty plaintext of the Retry vector opens.
  GcmVector r = retry_tag();
  // The same object takes a second key without being freed first; the Retry vector opens only if
  // the first key is gone.
  ASSERT_EQ(k.init(r.key.data()), EngineError::Ok);
  EXPECT_EQ(k.open(r.nonce.data(), slice(r.aad), slice(r.sealed), out), EngineError::Ok);
  Aes128GcmKey moved(std::move(k));
  EXPECT_FALSE(k.ready());
  EXPECT_EQ(moved.open(r.nonce.data(), slice(r.aad), slice(r.sealed), out), EngineError::Ok);
}

}  // namespace
}  // namespace vask::crypto
