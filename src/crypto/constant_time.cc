/*
 * Hands the comparison to CRYPTO_memcmp; with len 0 neither pointer is touched.
 */
#include "crypto/constant_time.h"

#include <openssl/crypto.h>

namespace vask::crypto {

bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t len) {
  if (len == 0) return true;
  return CRYPTO_memcmp(a, b, len) == 0;
}

}  // namespace vask::crypto
