#include "binding/h3_receive_batch.h"

#include <cstring>

#include "binding/args.h"
#include "binding/h3_connection.h"
#include "http3/h3_over_quic.h"

namespace vask::binding {

using vask::ByteSlice;
using vask::EngineError;

namespace {

// The endpoint's counters for the datagrams of one call.
struct SegmentOutcome {
  Py_ssize_t taken = 0;
  Py_ssize_t accepted = 0;
  Py_ssize_t unread = 0;   // LocalProtocol: events back up, QUIC repairs the loss
  Py_ssize_t refused = 0;  // the connection's own errors
  Py_ssize_t out_of_memory = 0;
};

// A datagram the endpoint would route to `cid` by its short header: the
// fixed bit set (RFC 9000 17.3.1) and the connection ID right after the
// first byte.
bool routes_to(ByteSlice d, ByteSlice cid) {
  return d.len > cid.len && (d.ptr[0] & 0xC0) == 0x40 && std::memcmp(d.ptr + 1, cid.ptr, cid.len) == 0;
}

void receive_segments(vask::http3::H3OverQuic& conn, ByteSlice buffer, size_t segment, uint64_t now,
                      const ByteSlice* address, ByteSlice cid, SegmentOutcome* out) {
  for (size_t at = 0; at < buffer.len; at += segment) {
    size_t len = buffer.len - at < segment ? buffer.len - at : segment;
    ByteSlice d(buffer.ptr + at, len);
    if (!routes_to(d, cid)) return;
    ++out->taken;
    switch (conn.receive_datagram(d, now, address)) {
      case EngineError::Ok: ++out->accepted; break;
      case EngineError::LocalProtocol: ++out->unread; break;
      case EngineError::OutOfMemory: ++out->out_of_memory; break;
      default: ++out->refused; break;
    }
  }
}

}  // namespace

PyObject* h3_endpoint_receive_segments(PyObject* self, PyObject* args) {
  H3State* s = h3_state_or_raise(self, "_endpoint_receive_segments is only valid for an HTTP/3 connection");
  if (s == nullptr) return nullptr;
  PyObject *buffer_obj = nullptr, *address_obj = nullptr, *cid_obj = nullptr;
  Py_ssize_t segment = 0;
  unsigned long long now = 0;
  if (!PyArg_ParseTuple(args, "OnKOO", &buffer_obj, &segment, &now, &address_obj, &cid_obj)) return nullptr;
  ByteSlice address, cid;
  if (address_obj != Py_None && !borrow_bytes(address_obj, &address)) return nullptr;
  if (!borrow_bytes(cid_obj, &cid)) return nullptr;
  if (segment <= 0) {
    PyErr_SetString(PyExc_ValueError, "segment_size must be positive");
    return nullptr;
  }
  if (!h3_require_connection(*s)) return nullptr;
  InputBytes in = acquire_input_bytes(buffer_obj);
  if (!in.ok) return nullptr;
  SegmentOutcome out;
  receive_segments(*s->conn, ByteSlice(in.ptr, in.len), static_cast<size_t>(segment), now,
                   address_obj == Py_None ? nullptr : &address, cid, &out);
  release_input_bytes(in);
  return Py_BuildValue("nnnnn", out.taken, out.accepted, out.unread, out.refused, out.out_of_memory);
}

}  // namespace vask::binding
