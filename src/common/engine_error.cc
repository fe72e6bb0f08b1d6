/*
 * Maps an error value to its enumerator's name through a switch whose cases are written by a local
 * macro.
 */
#include "common/engine_error.h"

namespace vask {

const char* engine_error_name(EngineError e) {
  switch (e) {
// #x turns the argument into text, so VASK_NAME(Ok) yields a case for EngineError::Ok that returns
// "Ok", and the two cannot differ. The result is a string literal: callers must not free it, and
// it stays valid for the whole run.
#define VASK_NAME(x) \
  case EngineError::x: \
    return #x;
    // A new enumerator needs an entry here. With no default case, compilers that check enum
    // switches can warn about a forgotten one.
    VASK_NAME(Ok)
    VASK_NAME(InvalidLine)
    VASK_NAME(InvalidHeader)
    VASK_NAME(InvalidFraming)
    VASK_NAME(InvalidChunk)
    VASK_NAME(MessageTooLong)
    VASK_NAME(ProtocolError)
    VASK_NAME(BareLf)
    VASK_NAME(OutOfMemory)
    VASK_NAME(FrameSizeError)
    VASK_NAME(CompressionError)
    VASK_NAME(FlowControlError)
    VASK_NAME(EnhanceYourCalm)
    VASK_NAME(LocalProtocol)
    VASK_NAME(InvalidPadding)
    VASK_NAME(TooLong)
    VASK_NAME(DecompressionFailed)
    VASK_NAME(BadIndex)
    VASK_NAME(NeedData)
    VASK_NAME(Blocked)
    VASK_NAME(ProtocolViolation)
    VASK_NAME(Dropped)
    VASK_NAME(StreamLimitError)
    VASK_NAME(StreamStateError)
    VASK_NAME(StreamBufferExceeded)
    VASK_NAME(FinalSizeError)
    VASK_NAME(CryptoError)
    VASK_NAME(CryptoBufferExceeded)
    VASK_NAME(AmplificationLimited)
    VASK_NAME(Truncated)
    VASK_NAME(Malformed)
    VASK_NAME(FrameEncodingError)
    VASK_NAME(DecryptFailed)
    VASK_NAME(UnknownVersion)
    VASK_NAME(EncodingError)
    VASK_NAME(DecryptError)
    VASK_NAME(BadPskBinder)
    VASK_NAME(SignatureVerificationFailed)
    VASK_NAME(UnsupportedCertificate)
    VASK_NAME(IdentityElement)
    VASK_NAME(NotSquare)
    VASK_NAME(TooLarge)
    VASK_NAME(InvalidEncoding)
    VASK_NAME(H3Error)
    VASK_NAME(InvalidField)
    VASK_NAME(MessageNotEnded)
    VASK_NAME(NoBodyAllowed)
    VASK_NAME(BodyTooLong)
    VASK_NAME(BodyTooShort)
    VASK_NAME(TrailersNotAllowed)
    VASK_NAME(NoMessageInProgress)
    VASK_NAME(WrongRole)
    VASK_NAME(ConflictingHost)
#undef VASK_NAME
  }
  // Reached when no case matches, for example for 9, which lies between OutOfMemory (8) and
  // FrameSizeError (16).
  return "Unknown";
}

}  // namespace vask
