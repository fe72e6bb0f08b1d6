/*
 * Turns engine error values into a pending Python exception plus a null return, so callers can
 * return the result directly. The HTTP/1.1 receive path looks its text up in a separate function
 * and has no failing value. The other mappers switch on the error, leave early for OutOfMemory,
 * and otherwise set one exception with the chosen text. They differ in the default branch: the
 * HTTP/1.1 send and QUIC mappers stop the process, while the HTTP/2 receive mapper falls back to a
 * general protocol error.
 */
#include "binding/errors.h"

#include "binding/globals.h"

namespace vask::binding {

using vask::EngineError;

PyObject* raise_connection_closed() {
  PyErr_SetString(PyExc_RuntimeError, kConnectionClosedText);
  return nullptr;
}

const char* h1_receive_error_text(EngineError e) {
  switch (e) {
    case EngineError::InvalidLine: return "malformed request/status line";
    case EngineError::InvalidHeader: return "malformed header field";
    case EngineError::InvalidFraming: return "ambiguous or conflicting message framing";
    case EngineError::InvalidChunk: return "malformed chunked encoding";
    case EngineError::ProtocolError: return "unexpected end of data";
    default: return "message exceeded configured size limit";
  }
}

// There is no OutOfMemory branch here, so that value also becomes a RemoteProtocolError with the
// size-limit text and never a MemoryError.
PyObject* raise_h1_error(EngineError e) {
  PyErr_SetString(g.remote_protocol_error, h1_receive_error_text(e));
  return nullptr;
}

PyObject* raise_h1_send_error(EngineError e) {
  const char* text = nullptr;
  switch (e) {
    // PyErr_NoMemory sets MemoryError and returns null itself. Returning at once keeps the
    // PyErr_SetString below from replacing it.
    case EngineError::OutOfMemory: return PyErr_NoMemory();
    case EngineError::InvalidField:
      text = "invalid field: a header/method/target/version/reason was malformed or contained CR/LF/control bytes";
      break;
    case EngineError::MessageNotEnded: text = "a message is already in progress: end it before sending another head"; break;
    case EngineError::NoBodyAllowed: text = "cannot send body data now: send a head first, or this message takes no body"; break;
    case EngineError::BodyTooLong: text = "sent more body than the declared Content-Length"; break;
    case EngineError::BodyTooShort: text = "the message ended before the declared Content-Length was reached"; break;
    case EngineError::TrailersNotAllowed: text = "trailers can only follow a chunked body"; break;
    case EngineError::NoMessageInProgress: text = "no message is in progress to end"; break;
    // Py_FatalError does not return, so text is non-null whenever the line after the switch is
    // reached. A new engine error that can come out of a send needs its own case here first.
    default: Py_FatalError("vask: unexpected HTTP/1.1 send error");
  }
  PyErr_SetString(g.local_protocol_error, text);
  return nullptr;
}

PyObject* raise_h2_receive_error(EngineError e) {
  const char* text = nullptr;
  switch (e) {
    case EngineError::OutOfMemory: return PyErr_NoMemory();
    case EngineError::MessageTooLong: text = "message exceeded configured size limit"; break;
    case EngineError::FrameSizeError: text = "HTTP/2 frame size error"; break;
    case EngineError::CompressionError: text = "HPACK compression error"; break;
    case EngineError::FlowControlError: text = "HTTP/2 flow-control error"; break;
    case EngineError::EnhanceYourCalm: text = "HTTP/2 flood detected (enhance your calm)"; break;
    // Takes ProtocolError together with any value not listed above, so an unexpected error is
    // reported to the caller as a protocol error and does not end the process.
    default: text = "HTTP/2 protocol error"; break;
  }
  PyErr_SetString(g.remote_protocol_error, text);
  return nullptr;
}

PyObject* raise_quic_error(EngineError e) {
  const char* text = nullptr;
  switch (e) {
    case EngineError::OutOfMemory: return PyErr_NoMemory();
    case EngineError::FlowControlError: text = "QUIC flow-control error"; break;
    case EngineError::Dropped: text = "QUIC packet dropped"; break;
    case EngineError::ProtocolViolation: text = "QUIC protocol violation"; break;
    case EngineError::StreamLimitError: text = "QUIC stream limit exceeded"; break;
    case EngineError::StreamStateError: text = "QUIC stream-state error"; break;
    case EngineError::StreamBufferExceeded: text = "QUIC stream buffer exceeded"; break;
    case EngineError::FinalSizeError: text = "QUIC final size error"; break;
    case EngineError::CryptoError: text = "QUIC TLS handshake failed (CRYPTO_ERROR)"; break;
    case EngineError::AmplificationLimited: text = "QUIC anti-amplification limit"; break;
    // Dropped and AmplificationLimited have cases of their own above. What arrives here is a value
    // with no QUIC text, and the process ends before a null text could be used.
    default: Py_FatalError("vask: unexpected QUIC error value");
  }
  PyErr_SetString(g.remote_protocol_error, text);
  return nullptr;
}

}  // namespace vask::binding
