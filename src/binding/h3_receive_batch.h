// H3Connection._endpoint_receive_segments: the datagrams of one GRO read
// (equal segments, the last possibly shorter) handed to the connection in one
// call, as QuicEndpoint would hand them over one by one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vask::binding {

// "OnKOO": buffer, segment_size, now, peer_address (bytes or None), cid.
// Receives the leading datagrams that carry a short header with
// Destination Connection ID `cid` and stops at the first that does not (the
// endpoint routes the rest itself). Returns (datagrams taken, accepted,
// refused while events were unread, refused by the connection, out of
// memory); a datagram's refusal raises nothing.
PyObject* h3_endpoint_receive_segments(PyObject* self, PyObject* args);

inline constexpr char kEndpointReceiveSegmentsDoc[] =
    "_endpoint_receive_segments($self, buffer, segment_size, now, peer_address, connection_id, /)\n--\n\n"
    "Receive the leading 1-RTT datagrams of a GRO buffer that carry connection_id; return (taken, accepted, "
    "unread, refused, out_of_memory).";

}  // namespace vask::binding
