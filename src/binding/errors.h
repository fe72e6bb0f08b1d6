// Engine error values to Python exceptions. Every helper sets the exception
// and returns nullptr, so a method body can `return raise_...(err);`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/engine_error.h"

namespace vask::binding {

inline constexpr const char kConnectionClosedText[] = "connection is closed";
inline constexpr const char kH2UseStreamText[] =
    "this is an HTTP/2 connection; send on a Stream (conn.stream(id) or the Stream returned by send_request)";
inline constexpr const char kH3UseStreamText[] =
    "this is an HTTP/3 connection; send on a Stream (conn.stream(id) or the Stream returned by send_request)";
inline constexpr const char kH3ReceiveDataText[] =
    "receive_data is not valid for an HTTP/3 connection; use receive_datagram";
inline constexpr const char kStreamsNeedMultiplexText[] =
    "streams exist only on a multiplexed (HTTP/2 or HTTP/3) connection";

// RuntimeError "connection is closed".
PyObject* raise_connection_closed();

// The text of an HTTP/1.1 receive error (values 1..6); OutOfMemory and any
// other value read as "message exceeded configured size limit", since input
// buffering reports running out of memory that way.
const char* h1_receive_error_text(vask::EngineError e);

// RemoteProtocolError with the HTTP/1.1 receive text of `e`.
PyObject* raise_h1_error(vask::EngineError e);

// LocalProtocolError with the HTTP/1.1 send text of `e`; MemoryError for
// OutOfMemory. Any other value is a broken invariant and stops the process.
PyObject* raise_h1_send_error(vask::EngineError e);

// RemoteProtocolError with the HTTP/2 receive text of a stored connection
// error (MessageTooLong, ProtocolError, FrameSizeError, CompressionError,
// FlowControlError, EnhanceYourCalm); MemoryError for OutOfMemory.
PyObject* raise_h2_receive_error(vask::EngineError e);

// The QUIC mapping: MemoryError for OutOfMemory, RemoteProtocolError with a
// fixed text for the QUIC transport errors; any other value stops the
// process.
PyObject* raise_quic_error(vask::EngineError e);

}  // namespace vask::binding
