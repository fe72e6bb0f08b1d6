// The stream layer of a connection: the send and receive records keyed by
// stream ID, the stream-count limits checked when a stream comes into
// existence, STOP_SENDING bookkeeping, and retirement of finished streams
// with the history of retired IDs.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "quic/connection.h"
#include "quic/recv_stream.h"
#include "quic/send_stream.h"
#include "quic/stream_map.h"

namespace vask::quic {

// Distinct streams the peer may stop with STOP_SENDING at one time.
inline constexpr size_t kMaxStoppedStreams = 256;
// Ranges of retired sequence numbers kept per stream type.
inline constexpr size_t kMaxRetiredRanges = 256;

using SendStreamMap = StreamMap<QuicStream, send_stream_release>;
using RecvStreamMap = StreamMap<QuicRecvStream, recv_stream_release>;

// The two stream maps of a connection. Invariant: at most one record of
// each kind per stream ID.
struct StreamTable {
  SendStreamMap send;
  RecvStreamMap recv;
};

// A CONNECTION_CLOSE with a transport error the caller must send (and then
// mark the connection closed) because a peer-driven history hit its limit.
struct TransportCloseRequest {
  uint64_t error_code = 0;
  const char* reason = nullptr;
  bool requested = false;
};

template <typename T>
struct Found {
  T* record = nullptr;
  EngineError error = EngineError::Ok;
};

// The send record of id, created when absent. A locally initiated ID beyond
// the peer's MAX_STREAMS is StreamLimitError and owes STREAMS_BLOCKED at the
// peer's limit. A STOP_SENDING that arrived earlier for id resets the new
// record with its code. StreamLimitError with close->requested when the
// stopped-streams history is full (see note_peer_reset). OutOfMemory.
Found<QuicStream> get_or_open_stream(QuicConnection& c, StreamTable& t, uint64_t id,
                                     TransportCloseRequest* close);

// The receive record of id, created when absent. A peer-initiated ID beyond
// the local stream limit is StreamLimitError; opening may owe MAX_STREAMS.
// OutOfMemory.
Found<QuicRecvStream> get_or_accept_peer_stream(QuicConnection& c, StreamTable& t, uint64_t id);

// Enters id into the stopped-streams set (STOP_SENDING received). When 256
// other IDs are held: StreamLimitError and a requested CONNECTION_CLOSE 0x1
// "peer reset stream limit". OutOfMemory.
EngineError note_peer_reset(QuicConnection& c, uint64_t id, TransportCloseRequest* close);

// Records that id received data in the current datagram (once per ID).
// OutOfMemory.
EngineError note_stream_touched(QuicConnection& c, uint64_t id);

// The HTTP/3 layer took n bytes of id; nothing when id has no receive record.
void consume_stream_bytes_by_id(StreamTable& t, uint64_t id, uint64_t n);

// True when id's sequence number lies in a retired range of its type: late
// frames for it are ignored.
bool stream_retired(const QuicConnection& c, uint64_t id);

// Frees the finished halves of id; true when the receive half (in state
// DataRead or ResetReceived) was retired and its ID recorded. A new retired
// range beyond kMaxRetiredRanges of its type requests CONNECTION_CLOSE 0x1
// "retired stream history limit" and keeps the receive half; false then, and
// on OutOfMemory.
bool retire_stream(QuicConnection& c, StreamTable& t, uint64_t id, TransportCloseRequest* close);

// After an acknowledgement: removes a complete send record (reset or FIN
// acknowledged, see send_stream_complete) with its send credit and
// stopped-streams entry. A record without a FIN stays. True when it was freed.
bool release_send_stream_if_finished(QuicConnection& c, StreamTable& t, uint64_t id);

}  // namespace vask::quic
