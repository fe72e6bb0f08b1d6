/*
 * Routes non-empty regions to OpenSSL's cleanse; zero-length calls touch nothing.
 */
#include "crypto/secure_wipe.h"

#include <openssl/crypto.h>

namespace vask::crypto {

void secure_wipe(void* p, size_t n) {
  if (n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace vask::crypto
