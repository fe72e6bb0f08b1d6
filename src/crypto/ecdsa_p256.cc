/*
 * Makes P-256 key pairs from scalars or seeds, and signs and checks SHA-256 digests. No state
 * outlives a call: the functions that do curve arithmetic build their own p256::Curve and take
 * their numbers from it through a Frame. A seed is first turned into a scalar by HmacDrbgSha256
 * and then follows the scalar path; a DER signature is first split into r and s and then follows
 * the raw one. Before a chain of library calls result is set to CryptoError, so a failure at any
 * link is reported without handling of its own.
 */
#include "crypto/ecdsa_p256.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "crypto/p256_curve.h"
#include "crypto/rfc6979.h"

namespace vask::crypto {

namespace {

// Part of the key derivation: changing a single character gives every seed a different key pair.
constexpr char kSeedLabel[] = "vask ecdsa p-256 key from seed";
constexpr unsigned kSeedAttempts = 4;

// Scratch values of one signing or verification, taken from the curve's BN
// context and released together.
struct Frame {
  // Numbers from get() belong to the BN context and are valid only until this Frame ends, so a
  // Frame must end before its Curve does.
  explicit Frame(const p256::Curve& c) : curve(c) { BN_CTX_start(curve.bn()); }
  ~Frame() { BN_CTX_end(curve.bn()); }
  BIGNUM* get() { return BN_CTX_get(curve.bn()); }
  const p256::Curve& curve;
};

// Pads on the left with zeros, so a small value still fills 32 bytes; a value that does not fit
// makes the call return -1 and this false.
bool to_bytes32(const BIGNUM* v, uint8_t out[32]) { return BN_bn2binpad(v, out, 32) == 32; }

// Appends a DER INTEGER of the 32-byte big-endian unsigned value.
size_t write_der_integer(const uint8_t v[32], uint8_t* out) {
  // Stops at the last byte, so zero keeps one content byte. A set top bit would read as negative
  // and gets a 0x00 in front: the value 0x80 becomes 02 02 00 80.
  size_t start = 0;
  while (start < 31 && v[start] == 0) ++start;
  size_t len = 32 - start;
  bool pad = (v[start] & 0x80) != 0;
  size_t n = 0;
  out[n++] = 0x02;
  out[n++] = uint8_t(len + (pad ? 1 : 0));
  if (pad) out[n++] = 0x00;
  std::memcpy(out + n, v + start, len);
  return n + len;
}

// Reads one strict DER INTEGER (non-negative, minimal) at *pos.
bool read_der_integer(ByteSlice der, size_t* pos, ByteSlice* value) {
  size_t p = *pos;
  // Needs *pos <= der.len, or the unsigned subtraction wraps. On failure *pos and *value keep
  // their old values; on success *value points into der, without a copy.
  if (der.len - p < 2 || der.ptr[p] != 0x02) return false;
  size_t len = der.ptr[p + 1];
  p += 2;
  // 33 bytes leave room for a 32-byte value behind its 0x00 sign byte. A 33-byte value starting
  // with 0x01 also passes here and is caught as too big by to_scalar_bytes.
  if (len == 0 || len > 33 || der.len - p < len) return false;
  const uint8_t* v = der.ptr + p;
  if (v[0] & 0x80) return false;                          // negative
  if (len > 1 && v[0] == 0x00 && !(v[1] & 0x80)) return false;  // not minimal
  *value = ByteSlice(v, len);
  *pos = p + len;
  return true;
}

// Big-endian unsigned integer of 1..33 bytes to 32 bytes; false when its
// value needs more than 32 bytes.
bool to_scalar_bytes(ByteSlice v, uint8_t out[32], bool* too_big) {
  *too_big = false;
  if (v.len == 0 || v.len > 33) return false;
  size_t start = 0;
  while (start < v.len && v.ptr[start] == 0) ++start;
  size_t sig = v.len - start;
  std::memset(out, 0, 32);
  // Too big is not a format error, so the return is still true, with out all zero. Callers must
  // look at too_big before they test out for zero.
  if (sig > 32) {
    *too_big = true;
    return true;
  }
  if (sig > 0) std::memcpy(out + 32 - sig, v.ptr + start, sig);
  return true;
}

}  // namespace

EngineError ecdsa_p256_key_pair_from_scalar(const uint8_t scalar[kP256ScalarSize], EcdsaP256KeyPair* out) {
  // Wiping first leaves *out zeroed on the early returns too. It also means scalar must not point
  // into *out, since it would then be read as zero.
  secure_wipe(out, sizeof *out);
  if (p256::is_zero(scalar) || !p256::less_than(scalar, p256::kOrder)) return EngineError::InvalidEncoding;
  p256::Curve curve;
  if (!curve.ok()) return EngineError::CryptoError;
  EngineError result = EngineError::CryptoError;
  EC_POINT* q = EC_POINT_new(curve.group());
  {
    Frame f(curve);
    BIGNUM* d = f.get();
    if (d != nullptr && q != nullptr) BN_set_flags(d, BN_FLG_CONSTTIME);
    if (d != nullptr && q != nullptr && BN_bin2bn(scalar, 32, d) != nullptr &&
        EC_POINT_mul(curve.group(), q, d, nullptr, nullptr, curve.bn()) == 1 &&
        EC_POINT_point2oct(curve.group(), q, POINT_CONVERSION_UNCOMPRESSED, out->public_key,
                           kP256UncompressedPointSize, curve.bn()) == kP256UncompressedPointSize) {
      std::memcpy(out->secret_scalar, scalar, kP256ScalarSize);
      result = EngineError::Ok;
    }
    // BN_CTX_end only hands the number back to the context's pool, so the secret is cleared while
    // the Frame still holds it.
    if (d != nullptr) BN_clear(d);
  }
  EC_POINT_free(q);
  if (!ok(result)) {
    ERR_clear_error();
    secure_wipe(out, sizeof *out);
  }
  return result;
}

EngineError ecdsa_p256_key_pair_from_seed(const uint8_t seed[32], EcdsaP256KeyPair* out) {
  HmacDrbgSha256 drbg;
  // The label goes in without its terminating NUL, hence the - 1.
  drbg.instantiate(ByteSlice(seed, 32), ByteSlice(kSeedLabel, sizeof kSeedLabel - 1));
  uint8_t scalar[32];
  EngineError e = drbg_scalar_below(drbg, p256::kOrder, kSeedAttempts, scalar);
  // The generator state can reproduce the scalar, so it is wiped on success and failure alike,
  // before the result is looked at.
  OPENSSL_cleanse(&drbg, sizeof drbg);
  if (!ok(e)) {
    secure_wipe(out, sizeof *out);
    return e;
  }
  e = ecdsa_p256_key_pair_from_scalar(scalar, out);
  OPENSSL_cleanse(scalar, sizeof scalar);
  return e;
}

EngineError ecdsa_p256_sign_digest(const EcdsaP256KeyPair& key, const uint8_t digest[kSha256Size],
                                   uint8_t der[kEcdsaP256MaxDerSignature], size_t* der_len) {
  *der_len = 0;
  uint8_t k_bytes[32];
  EngineError e = rfc6979_nonce_p256(key.secret_scalar, digest, k_bytes);
  if (!ok(e)) return e;
  p256::Curve curve;
  if (!curve.ok()) return EngineError::CryptoError;
  EngineError result = EngineError::CryptoError;
  uint8_t r_bytes[32];
  uint8_t s_bytes[32];
  EC_POINT* point = EC_POINT_new(curve.group());
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  {
    Frame f(curve);
    BIGNUM* k = f.get();
    BIGNUM* d = f.get();
    // BN_mod_add_quick requires both operands below n, and a digest can exceed n, so h is reduced
    // before it is added.
    BIGNUM* h = f.get();
    BIGNUM* n = f.get();
    BIGNUM* n2 = f.get();
    BIGNUM* x = f.get();
    BIGNUM* r = f.get();
    BIGNUM* s = f.get();
    BIGNUM* kinv = f.get();
    // tmp holds first d and then k^-1 in Montgomery form, that is, multiplied by R.
    // BN_mod_mul_montgomery divides its product by R, so r times dR gives plain r d, and s never
    // has to be converted back.
    BIGNUM* tmp = f.get();
    BN_CTX* bn = curve.bn();
    // Once one BN_CTX_get fails the later ones fail too, so testing the last number, tmp, covers
    // all ten.
    bool have = tmp != nullptr && point != nullptr && mont != nullptr;
    if (have) {
      for (BIGNUM* secret : {k, d, kinv, s, tmp}) BN_set_flags(secret, BN_FLG_CONSTTIME);
    }
    // r = (kG).x mod n; s = k^-1 (h + r d) mod n. The products with secret
    // values are Montgomery multiplications, and k^-1 = k^(n-2) mod n (n is
    // prime) is a constant-time exponentiation, so timing does not follow
    // the bits of d or k.
    if (have && BN_bin2bn(k_bytes, 32, k) != nullptr && BN_bin2bn(key.secret_scalar, 32, d) != nullptr &&
        BN_bin2bn(digest, 32, h) != nullptr && BN_bin2bn(p256::kOrder, 32, n) != nullptr &&
        BN_MONT_CTX_set(mont, n, bn) == 1 && EC_POINT_mul(curve.group(), point, k, nullptr, nullptr, bn) == 1 &&
        EC_POINT_get_affine_coordinates(curve.group(), point, x, nullptr, bn) == 1 &&
        BN_nnmod(r, x, n, bn) == 1 && BN_nnmod(h, h, n, bn) == 1 && BN_copy(n2, n) != nullptr &&
        BN_sub_word(n2, 2) == 1 && BN_mod_exp_mont_consttime(kinv, k, n2, n, bn, mont) == 1 &&
        BN_to_montgomery(tmp, d, mont, bn) == 1 && BN_mod_mul_montgomery(s, r, tmp, mont, bn) == 1 &&
        BN_mod_add_quick(s, s, h, n) == 1 && BN_to_montgomery(tmp, kinv, mont, bn) == 1 &&
        BN_mod_mul_montgomery(s, s, tmp, mont, bn) == 1 && to_bytes32(r, r_bytes) && to_bytes32(s, s_bytes)) {
      result = (BN_is_zero(r) || BN_is_zero(s)) ? EngineError::IdentityElement : EngineError::Ok;
    }
    if (have) {
      // s is left out because it is published in the signature; k or kinv together with the
      // signature would reveal d.
      for (BIGNUM* secret : {k, d, kinv, tmp}) BN_clear(secret);
    }
  }
  BN_MONT_CTX_free(mont);
  EC_POINT_free(point);
  OPENSSL_cleanse(k_bytes, sizeof k_bytes);
  if (!ok(result)) {
    ERR_clear_error();
    return result;
  }
  // The two header bytes are filled in last, when the content length is known. Each INTEGER takes
  // at most 2 + 33 bytes, so the content is at most 70 and its length fits one short-form byte.
  uint8_t* p = der + 2;
  p += write_der_integer(r_bytes, p);
  p += write_der_integer(s_bytes, p);
  size_t content = size_t(p - der) - 2;
  der[0] = 0x30;
  der[1] = uint8_t(content);
  *der_len = content + 2;
  return EngineError::Ok;
}

EngineError ecdsa_p256_verify_digest(ByteSlice public_key, const uint8_t digest[kSha256Size], ByteSlice r_in,
                                     ByteSlice s_in) {
  uint8_t r_bytes[32];
  uint8_t s_bytes[32];
  bool r_big = false;
  bool s_big = false;
  if (!to_scalar_bytes(r_in, r_bytes, &r_big) || !to_scalar_bytes(s_in, s_bytes, &s_big))
    return EngineError::InvalidEncoding;
  p256::Curve curve;
  if (!curve.ok()) return EngineError::CryptoError;
  EC_POINT* q = EC_POINT_new(curve.group());
  EC_POINT* x_point = EC_POINT_new(curve.group());
  EngineError result = EngineError::CryptoError;
  if (q != nullptr && x_point != nullptr) {
    // The public key is judged before the values of r and s, so a bad point is reported even when
    // r or s is zero or too large.
    result = curve.decode_point(public_key, q);
    if (ok(result)) {
      // A too-big value has zeroed bytes, so the flag is tested first to keep it from being
      // reported as zero.
      if ((!r_big && p256::is_zero(r_bytes)) || (!s_big && p256::is_zero(s_bytes))) {
        result = EngineError::IdentityElement;
      } else if (r_big || s_big || !p256::less_than(r_bytes, p256::kOrder) ||
                 !p256::less_than(s_bytes, p256::kOrder)) {
        result = EngineError::SignatureVerificationFailed;
      } else {
        // result is Ok from decode_point at this point. Without this reset a failing library call
        // below would report a valid signature.
        result = EngineError::CryptoError;
        Frame f(curve);
        BIGNUM* r = f.get();
        BIGNUM* s = f.get();
        BIGNUM* h = f.get();
        BIGNUM* n = f.get();
        BIGNUM* w = f.get();
        BIGNUM* u1 = f.get();
        BIGNUM* u2 = f.get();
        BIGNUM* x = f.get();
        BN_CTX* bn = curve.bn();
        // w = s^-1; X = (h w) G + (r w) Q; valid when X.x mod n == r.
        if (x != nullptr && BN_bin2bn(r_bytes, 32, r) != nullptr && BN_bin2bn(s_bytes, 32, s) != nullptr &&
            BN_bin2bn(digest, 32, h) != nullptr && BN_bin2bn(p256::kOrder, 32, n) != nullptr &&
            BN_nnmod(h, h, n, bn) == 1 && BN_mod_inverse(w, s, n, bn) != nullptr &&
            BN_mod_mul(u1, h, w, n, bn) == 1 && BN_mod_mul(u2, r, w, n, bn) == 1 &&
            EC_POINT_mul(curve.group(), x_point, u1, q, u2, bn) == 1) {
          // The point at infinity has no affine x to compare with r, so it is turned down before
          // the coordinates are asked for.
          if (EC_POINT_is_at_infinity(curve.group(), x_point) == 1) {
            result = EngineError::SignatureVerificationFailed;
          } else if (EC_POINT_get_affine_coordinates(curve.group(), x_point, x, nullptr, bn) == 1 &&
                     BN_nnmod(x, x, n, bn) == 1) {
            // X.x is below the field prime, which is larger than n, so it had to be reduced before
            // it could equal r, already known to be below n.
            result = BN_cmp(x, r) == 0 ? EngineError::Ok : EngineError::SignatureVerificationFailed;
          }
        }
      }
    }
  }
  EC_POINT_free(x_point);
  EC_POINT_free(q);
  if (result == EngineError::CryptoError) ERR_clear_error();
  return result;
}

EngineError ecdsa_p256_verify_digest_der(ByteSlice public_key, const uint8_t digest[kSha256Size],
                                         ByteSlice der) {
  // The SEQUENCE must span the input exactly: 72 bytes in all need a length byte of 70.
  if (der.len < 2 || der.ptr[0] != 0x30 || der.ptr[1] >= 0x80 || size_t(der.ptr[1]) != der.len - 2)
    return EngineError::InvalidEncoding;
  size_t pos = 2;
  ByteSlice r;
  ByteSlice s;
  // The last test rejects bytes left inside the SEQUENCE after s.
  if (!read_der_integer(der, &pos, &r) || !read_der_integer(der, &pos, &s) || pos != der.len)
    return EngineError::InvalidEncoding;
  return ecdsa_p256_verify_digest(public_key, digest, r, s);
}

}  // namespace vask::crypto
