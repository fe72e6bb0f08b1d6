// QuicEndpoint's bulk input and output on an H3Connection: the datagrams of
// one GRO read handed over in one call (_endpoint_receive_segments), and the
// outbound queue taken as runs one GSO send can carry
// (_endpoint_datagram_runs). Both deal in buffers of equal segments, the
// last possibly shorter, so no Python object is made per datagram.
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

// "nn": max_segments, max_bytes. Empties the outbound queue into a list of
// (address bytes or None, segment_size, buffer): consecutive datagrams to
// one destination, equal in size (a shorter one ends its run), at most
// max_segments of them and max_bytes in all. A datagram larger than
// max_bytes makes a run of its own.
PyObject* h3_endpoint_datagram_runs(PyObject* self, PyObject* args);

inline constexpr char kEndpointDatagramRunsDoc[] =
    "_endpoint_datagram_runs($self, max_segments, max_bytes, /)\n--\n\n"
    "Return and clear the pending datagrams as (peer_address, segment_size, buffer) runs for GSO sends.";

}  // namespace vask::binding
