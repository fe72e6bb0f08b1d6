// Wire constants of the one TLS 1.3 algorithm set vask speaks inside QUIC:
// TLS_AES_128_GCM_SHA256, x25519, ecdsa_secp256r1_sha256, psk_dhe_ke.
// Every integer on the wire is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vask::tls {

inline constexpr uint16_t kLegacyVersion = 0x0303;
inline constexpr uint16_t kTls13Version = 0x0304;
inline constexpr uint16_t kCipherAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kSigEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr uint8_t kPskDheKe = 1;

// Every secret, transcript hash, binder and verify_data is one SHA-256 output.
inline constexpr size_t kSecretSize = 32;
inline constexpr size_t kRandomSize = 32;
inline constexpr size_t kKeyShareSize = 32;
// An ALPN protocol name is 1..255 bytes (RFC 7301 3.1).
inline constexpr size_t kMaxAlpnLength = 255;
// Message header: u8 type, u24 body length.
inline constexpr size_t kHandshakeHeaderSize = 4;

enum class HandshakeType : uint8_t {
  ClientHello = 1,
  ServerHello = 2,
  NewSessionTicket = 4,
  EncryptedExtensions = 8,
  Certificate = 11,
  CertificateVerify = 15,
  Finished = 20,
};

// Extension code points that are written or interpreted; every other type is
// skipped by the readers (but still counted by the duplicate rule).
enum class TlsExtensionType : uint16_t {
  ServerName = 0,
  SupportedGroups = 10,
  SignatureAlgorithms = 13,
  ApplicationLayerProtocolNegotiation = 16,
  PreSharedKey = 41,
  EarlyData = 42,
  SupportedVersions = 43,
  PskKeyExchangeModes = 45,
  KeyShare = 51,
  QuicTransportParameters = 57,
};

inline constexpr uint16_t ext_code(TlsExtensionType t) { return static_cast<uint16_t>(t); }

}  // namespace vask::tls
