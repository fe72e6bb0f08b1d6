/*
 * Stateless QUIC helpers for Python: one splits a datagram header into a record, the other two
 * build reply packets as bytes objects. Arguments are checked first, the quic functions then work
 * on slices that borrow the Python input, and the outcome is copied into new Python objects. A
 * built packet lives in a ByteBuffer local to the call, so its storage is freed on return.
 */
#include "binding/quic_functions.h"

#include "binding/args.h"
#include "binding/globals.h"
#include "binding/result_classes.h"
#include "common/byte_buffer.h"
#include "quic/stateless_packets.h"

namespace vask::binding {
namespace {

constexpr const char* kMalformedHeader = "malformed QUIC packet header";

PyObject* bytes_of(ByteSlice s) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.ptr), Py_ssize_t(s.len));
}

// Reports whatever failure it gets as MemoryError, so a caller must first handle errors with
// another meaning, as py_build_retry does for CryptoError.
PyObject* packet_or_error(EngineError e, const ByteBuffer& out) {
  if (!ok(e)) return PyErr_NoMemory();
  return bytes_of(out.slice());
}

// The slice borrows the object's storage, which the argument tuple keeps alive during the call.
// The macros do not check the type; the S format in the callers does.
ByteSlice slice_of(PyObject* bytes) {
  return ByteSlice(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes)), size_t(PyBytes_GET_SIZE(bytes)));
}

}  // namespace

PyObject* py_parse_datagram_header(PyObject*, PyObject* arg) {
  InputBytes in = acquire_input_bytes(arg);
  if (!in.ok) return nullptr;
  quic::DatagramHeaderInfo h;
  EngineError e = quic::parse_datagram_header(ByteSlice(in.ptr, in.len), &h);
  if (!ok(e)) {
    release_input_bytes(in);
    PyErr_SetString(g.remote_protocol_error, kMalformedHeader);
    return nullptr;
  }
  PyObject* result = nullptr;
  PyObject* cls = result_class(ResultClass::DatagramHeader);
  if (cls) {
    // The slices borrow the input, so the values are made before release.
    result = PyObject_CallFunction(cls, "(NNkOON)", bytes_of(h.dcid), bytes_of(h.scid), (unsigned long)h.version,
                                   h.long_header ? Py_True : Py_False, h.v1_initial ? Py_True : Py_False,
                                   bytes_of(h.token));
  }
  release_input_bytes(in);
  return result;
}

PyObject* py_build_version_negotiation(PyObject*, PyObject* args) {
  PyObject *dcid, *scid;
  if (!PyArg_ParseTuple(args, "SS:_build_version_negotiation", &dcid, &scid)) return nullptr;
  if (PyBytes_GET_SIZE(dcid) > 20 || PyBytes_GET_SIZE(scid) > 20) {
    PyErr_SetString(PyExc_ValueError, "connection IDs must be at most 20 bytes");
    return nullptr;
  }
  ByteBuffer out;
  return packet_or_error(quic::write_version_negotiation_reply(out, slice_of(dcid), slice_of(scid)), out);
}

PyObject* py_build_retry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"original_destination_connection_id", "client_source_connection_id",
                                    "server_source_connection_id", "token", "version", nullptr};
  PyObject *odcid, *client_scid, *server_scid, *token;
  unsigned long long version = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "SSSS|K:_build_retry", const_cast<char**>(kKeywords), &odcid,
                                   &client_scid, &server_scid, &token, &version))
    return nullptr;
  const char* refusal = nullptr;
  // The first failed check supplies the message: a 7-byte original ID together with an empty token
  // is refused for the ID.
  if (version != 1)
    refusal = "only QUIC version 1 Retry packets are supported";
  else if (PyBytes_GET_SIZE(odcid) < 8 || PyBytes_GET_SIZE(odcid) > 20)
    refusal = "original_destination_connection_id must be 8..20 bytes";
  else if (PyBytes_GET_SIZE(client_scid) > 20)
    refusal = "client_source_connection_id must be at most 20 bytes";
  else if (PyBytes_GET_SIZE(server_scid) < 1 || PyBytes_GET_SIZE(server_scid) > 20)
    refusal = "server_source_connection_id must be 1..20 bytes";
  else if (PyBytes_GET_SIZE(token) == 0)
    refusal = "token must not be empty";
  if (refusal) {
    PyErr_SetString(PyExc_ValueError, refusal);
    return nullptr;
  }
  ByteBuffer out;
  EngineError e = quic::write_retry(out, slice_of(client_scid), slice_of(server_scid), slice_of(token), slice_of(odcid));
  // Split off here because packet_or_error would turn it into MemoryError.
  if (e == EngineError::CryptoError) {
    PyErr_SetString(PyExc_RuntimeError, "the Retry integrity tag could not be computed");
    return nullptr;
  }
  return packet_or_error(e, out);
}

}  // namespace vask::binding
