// The library's low-level SHA-256 context is used because it is a plain
// struct: copies of a running transcript state then cost a memcpy, where the
// EVP digest contexts allocate on every copy.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/sha256.h"

#include <openssl/sha.h>

#include <type_traits>

namespace vask::crypto {

namespace {
static_assert(std::is_trivially_copyable_v<SHA256_CTX>);

SHA256_CTX* ctx(uint8_t* state) { return reinterpret_cast<SHA256_CTX*>(state); }
}  // namespace

void Sha256::reset() {
  static_assert(sizeof(SHA256_CTX) <= sizeof(state_));
  static_assert(alignof(SHA256_CTX) <= alignof(Sha256));
  SHA256_Init(ctx(state_));
}

void Sha256::update(ByteSlice data) {
  if (data.len > 0) SHA256_Update(ctx(state_), data.ptr, data.len);
}

void Sha256::finish(uint8_t out[kSha256Size]) {
  SHA256_Final(out, ctx(state_));
  reset();
}

void sha256(ByteSlice data, uint8_t out[kSha256Size]) {
  Sha256 h;
  h.update(data);
  h.finish(out);
}

}  // namespace vask::crypto
