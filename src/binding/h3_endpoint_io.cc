/*
 * Inbound, one Python buffer is cut into segments and fed to the connection one by one, with
 * outcomes counted instead of raised. Outbound, a cursor walks the queue, next_run groups
 * neighbouring datagrams and run_tuple copies each group into a single bytes object. The walk only
 * reads; the queue is cleared after the whole list is built, so an exception part way loses no
 * datagram. Input requires an established connection, while output without one is just an empty
 * list.
 */
#include "binding/h3_endpoint_io.h"

#include <cstring>

#include "binding/args.h"
#include "binding/bytes_cache.h"
#include "binding/h3_connection.h"
#include "binding/h3_glue.h"
#include "http3/h3_over_quic.h"

namespace vask::binding {

using vask::ByteSlice;
using vask::EngineError;

namespace {

// The endpoint's counters for the datagrams of one call.
struct SegmentOutcome {
  // Datagrams handed to the connection, whatever came of them: the sum of the four counters below.
  // The first one left over starts at taken * segment_size in the buffer.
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
  // The length test comes first so that the flag byte and the whole ID can be read. The mask wants
  // the top bit clear and the next one set: 0x43 passes, 0xC3 (a long header) does not. An empty
  // cid matches any non-empty short-header datagram.
  return d.len > cid.len && (d.ptr[0] & 0xC0) == 0x40 && std::memcmp(d.ptr + 1, cid.ptr, cid.len) == 0;
}

void receive_segments(vask::http3::H3OverQuic& conn, ByteSlice buffer, size_t segment, uint64_t now,
                      const ByteSlice* address, ByteSlice cid, SegmentOutcome* out) {
  for (size_t at = 0; at < buffer.len; at += segment) {
    // The last segment takes what remains: 3000 bytes in segments of 1200 give 1200, 1200 and 600.
    size_t len = buffer.len - at < segment ? buffer.len - at : segment;
    ByteSlice d(buffer.ptr + at, len);
    // Stopping instead of skipping keeps the datagrams taken a prefix of the buffer, so one count
    // tells the caller where to go on.
    if (!routes_to(d, cid)) return;
    ++out->taken;
    // A refused datagram does not end the loop; the ones after it are still offered.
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
  // The K format does no overflow check, so `now` is reduced modulo 2^64 rather than refused.
  if (!PyArg_ParseTuple(args, "OnKOO", &buffer_obj, &segment, &now, &address_obj, &cid_obj)) return nullptr;
  ByteSlice address, cid;
  if (address_obj != Py_None && !borrow_bytes(address_obj, &address)) return nullptr;
  if (!borrow_bytes(cid_obj, &cid)) return nullptr;
  if (segment <= 0) {
    PyErr_SetString(PyExc_ValueError, "segment_size must be positive");
    return nullptr;
  }
  if (!h3_require_connection(*s)) return nullptr;
  // Acquired after all the other checks, so the error returns above have nothing to release.
  InputBytes in = acquire_input_bytes(buffer_obj);
  if (!in.ok) return nullptr;
  SegmentOutcome out;
  // A null address means none was given, which differs from an empty bytes object.
  receive_segments(*s->conn, ByteSlice(in.ptr, in.len), static_cast<size_t>(segment), now,
                   address_obj == Py_None ? nullptr : &address, cid, &out);
  release_input_bytes(in);
  return Py_BuildValue("nnnnn", out.taken, out.accepted, out.unread, out.refused, out.out_of_memory);
}

namespace {

bool same_destination(const vask::http3::H3OutboundDatagram& a, const vask::http3::H3OutboundDatagram& b) {
  if (a.has_address != b.has_address) return false;
  // Addresses are compared only when both datagrams have one; two without an address count as the
  // same destination.
  return !a.has_address ||
         (a.address.len == b.address.len && std::memcmp(a.address.ptr, b.address.ptr, a.address.len) == 0);
}

// The run that starts at `cursor`: how many datagrams and bytes, with
// `cursor` moved past them and `*first` the first of them. False at the end
// of the queue.
bool next_run(const vask::http3::H3OverQuic& conn, vask::quic::DatagramCursor& cursor, size_t max_segments,
              size_t max_bytes, vask::http3::H3OutboundDatagram* first, size_t* count, size_t* bytes) {
  if (!conn.next_datagram(cursor, first)) return false;
  const size_t size = first->data.len;
  // With size 1200 and max_bytes 65000 the limit is 54. A size above max_bytes gives 0, but the
  // count starts at 1, so that datagram still leaves alone. An empty datagram would divide by zero
  // and gets a run of its own.
  size_t limit = size == 0 ? 1 : max_bytes / size;
  if (limit > max_segments) limit = max_segments;
  *count = 1;
  *bytes = size;
  vask::http3::H3OutboundDatagram d;
  while (*count < limit) {
    // The step is tried on a copy, so a datagram that does not fit stays ahead of `cursor` and
    // opens the next run.
    vask::quic::DatagramCursor peek = cursor;
    if (!conn.next_datagram(peek, &d) || !same_destination(*first, d) || d.data.len > size) break;
    cursor = peek;
    ++*count;
    *bytes += d.data.len;
    // Only the last segment may be short, because the receiver of the buffer splits it at a fixed
    // size. Sizes 1200, 1200, 800, 1200 make a run of three with 3200 bytes, then a run of one.
    if (d.data.len < size) break;
  }
  return true;
}

// The run of `count` datagrams from `cursor` as one bytes object of `bytes`.
PyObject* run_buffer(const vask::http3::H3OverQuic& conn, vask::quic::DatagramCursor cursor, size_t count,
                     size_t bytes) {
  // The bytes start uninitialised. The loop fills them exactly because it rereads the same
  // datagrams that next_run counted from the same cursor.
  PyObject* buffer = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes));
  if (buffer == nullptr) return nullptr;
  char* at = PyBytes_AS_STRING(buffer);
  vask::http3::H3OutboundDatagram d;
  for (size_t i = 0; i < count && conn.next_datagram(cursor, &d); ++i) {
    std::memcpy(at, d.data.ptr, d.data.len);
    at += d.data.len;
  }
  return buffer;
}

PyObject* run_tuple(const vask::http3::H3OverQuic& conn, vask::quic::DatagramCursor start,
                    const vask::http3::H3OutboundDatagram& first, size_t count, size_t bytes) {
  PyObject* address = first.has_address ? bytes_from_slice(first.address) : Py_NewRef(Py_None);
  PyObject* buffer = address != nullptr ? run_buffer(conn, start, count, bytes) : nullptr;
  if (buffer == nullptr) {
    Py_XDECREF(address);
    return nullptr;
  }
  // N passes both references to the tuple, so neither is released here.
  return Py_BuildValue("NnN", address, static_cast<Py_ssize_t>(first.data.len), buffer);
}

}  // namespace

PyObject* h3_endpoint_datagram_runs(PyObject* self, PyObject* args) {
  H3State* s = h3_state_or_raise(self, "_endpoint_datagram_runs is only valid for an HTTP/3 connection");
  if (s == nullptr) return nullptr;
  Py_ssize_t max_segments = 0, max_bytes = 0;
  if (!PyArg_ParseTuple(args, "nn", &max_segments, &max_bytes)) return nullptr;
  if (max_segments <= 0 || max_bytes <= 0) {
    PyErr_SetString(PyExc_ValueError, "max_segments and max_bytes must be positive");
    return nullptr;
  }
  PyObject* list = PyList_New(0);
  if (list == nullptr || s->conn == nullptr) return list;
  const vask::http3::H3OverQuic& conn = *s->conn;
  vask::quic::DatagramCursor cursor;
  vask::http3::H3OutboundDatagram first;
  size_t count = 0, bytes = 0;
  while (true) {
    // next_run moves `cursor` past the run, and run_tuple needs the place where it began.
    vask::quic::DatagramCursor start = cursor;
    if (!next_run(conn, cursor, static_cast<size_t>(max_segments), static_cast<size_t>(max_bytes), &first, &count,
                  &bytes))
      break;
    PyObject* run = run_tuple(conn, start, first, count, bytes);
    int rc = run != nullptr ? PyList_Append(list, run) : -1;
    // The list holds its own reference after the append, so ours is dropped on success and failure
    // alike.
    Py_XDECREF(run);
    if (rc != 0) {
      Py_DECREF(list);  // the queue stays as it was
      return nullptr;
    }
  }
  h3_clear_outbound(*s);
  return list;
}

}  // namespace vask::binding
