// The one program-wide set of error values. Engines return these and never
// raise; the binding alone turns them into Python exceptions.
#pragma once

#include <cstdint>

namespace vask {

enum class EngineError : uint16_t {
  Ok = 0,

  // HTTP/1.1 receive errors (1..6); also used by other engines where the
  // meaning is the same (ProtocolError is HTTP/2's PROTOCOL_ERROR too).
  InvalidLine = 1,
  InvalidHeader = 2,
  InvalidFraming = 3,
  InvalidChunk = 4,
  MessageTooLong = 5,
  ProtocolError = 6,

  // Internal to the HTTP/1.1 parser: reported as InvalidLine or InvalidHeader.
  BareLf = 7,

  OutOfMemory = 8,

  // HTTP/2.
  FrameSizeError = 16,
  CompressionError = 17,
  FlowControlError = 18,
  EnhanceYourCalm = 19,
  LocalProtocol = 20,

  // Huffman and QPACK decoding.
  InvalidPadding = 32,
  TooLong = 33,
  DecompressionFailed = 34,
  BadIndex = 35,
  NeedData = 36,
  Blocked = 37,

  // QUIC.
  ProtocolViolation = 48,
  Dropped = 49,
  StreamLimitError = 50,
  StreamStateError = 51,
  StreamBufferExceeded = 52,
  FinalSizeError = 53,
  CryptoError = 54,
  CryptoBufferExceeded = 55,
  AmplificationLimited = 56,
  Truncated = 57,
  Malformed = 58,
  FrameEncodingError = 59,
  DecryptFailed = 60,
  UnknownVersion = 61,

  // TLS.
  EncodingError = 80,
  DecryptError = 81,
  BadPskBinder = 82,
  SignatureVerificationFailed = 83,
  UnsupportedCertificate = 84,
  IdentityElement = 85,
  NotSquare = 86,
  TooLarge = 87,
  InvalidEncoding = 88,

  // HTTP/3.
  H3Error = 96,

  // HTTP/1.1 send errors.
  InvalidField = 136,
  MessageNotEnded = 176,
  NoBodyAllowed = 177,
  BodyTooLong = 178,
  BodyTooShort = 179,
  TrailersNotAllowed = 180,
  NoMessageInProgress = 181,

  // A command of the other role (a server sending a request, a client a
  // response).
  WrongRole = 182,
  // Host fields with different values in a head to send.
  ConflictingHost = 183,
};

inline constexpr bool ok(EngineError e) { return e == EngineError::Ok; }

// The member's name, for tests and for QUIC CONNECTION_CLOSE reasons.
const char* engine_error_name(EngineError e);

}  // namespace vask
