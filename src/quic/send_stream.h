// The send half of a QUIC stream (also each packet space's CRYPTO send
// buffer): queued bytes kept until acknowledged, the next piece to send,
// retransmission after loss, FIN and reset state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"
#include "quic/range_set.h"

namespace vask::quic {

// Invariants: acked_prefix <= buffer.size(); every byte below acked_offset is
// acknowledged; retransmit ranges never start below acked_offset and never
// reach past end_offset(); acked ranges lie above acked_offset.
struct QuicStream {
  ByteBuffer buffer;          // bytes from the first not yet discarded to the last queued
  uint64_t acked_prefix = 0;  // acknowledged bytes at the front of buffer, not yet discarded
  uint64_t acked_offset = 0;  // stream offset of buffer index acked_prefix
  uint64_t send_offset = 0;   // lowest stream offset never sent
  uint64_t reset_error_code = 0;
  bool reset = false;         // this endpoint resets the stream (RESET_STREAM owed or sent)
  uint64_t final_size = 0;    // final size announced in RESET_STREAM
  RangeSet retransmit;        // ranges due for retransmission
  RangeSet acked;             // ranges acknowledged above acked_offset
  bool fin_queued = false;    // the stream was ended; no byte may be added
  bool fin_sent = false;
  bool fin_acked = false;
  bool fin_to_resend = false; // a packet that carried the FIN was lost
  bool reset_sent = false;
  bool reset_acked = false;
  bool reset_lost = false;

  // Stream offset just past the last queued byte.
  uint64_t end_offset() const { return acked_offset + buffer.size() - acked_prefix; }
};

// A piece to send. data borrows the stream's buffer until the stream next
// changes. present false: nothing to send.
struct SendChunk {
  uint64_t offset = 0;
  ByteSlice data;
  uint64_t length = 0;
  bool fin = false;
  bool present = false;
};

// Appends bytes (copied) and, with fin, ends the stream. FinalSizeError for
// bytes on a reset stream and for bytes or a missing fin after the FIN was
// queued (a repeated empty FIN is accepted and changes nothing).
// OutOfMemory leaves the stream unchanged.
EngineError queue_stream_data(QuicStream& s, ByteSlice bytes, bool fin);

// The next piece to send, at most max bytes: retransmit ranges first, then a
// FIN to resend, then new bytes. max 0 asks only for a bare FIN.
SendChunk next_send_chunk(const QuicStream& s, uint64_t max);

// Records that a chunk of next_send_chunk went out.
void mark_chunk_sent(QuicStream& s, uint64_t offset, uint64_t length, bool fin);

// A sent range (and its FIN) was acknowledged: drops it from the
// retransmit ranges, advances the acknowledged offset over contiguous
// acknowledgements and discards dead bytes. OutOfMemory when a range set
// cannot grow.
EngineError ack_stream_range(QuicStream& s, uint64_t offset, uint64_t length, bool fin);

// A packet carrying [offset, offset + length) was lost: the part at or above
// the acknowledged offset is due again, and a lost FIN is resent unless it
// was acknowledged. OutOfMemory when the retransmit ranges cannot grow.
EngineError requeue_stream_range(QuicStream& s, uint64_t offset, uint64_t length, bool fin);

// True when the data loop of the flush has something to take: retransmit
// ranges, a FIN to resend, unsent bytes or a queued FIN neither sent nor
// acknowledged.
bool has_data_to_send(const QuicStream& s);

// Finished: its reset was acknowledged, or without a reset every queued byte
// is acknowledged and a queued FIN too. A finished record can be freed by a
// caller that is done with the stream (retire_stream).
bool send_stream_finished(const QuicStream& s);

// Complete: its reset was acknowledged, or its FIN is queued and it and every
// byte are acknowledged. Nothing more can be written, so an acknowledgement
// may free the record; a half without a FIN stays open for more writes.
bool send_stream_complete(const QuicStream& s);

// Resets the stream locally unless it already is: final size = send offset.
// The first code and final size stay.
void reset_send_stream(QuicStream& s, uint64_t error_code);

inline uint64_t send_end_offset(const QuicStream& s) { return s.end_offset(); }

// Frees the buffers; the record may be reused as new.
void send_stream_release(QuicStream& s);

}  // namespace vask::quic
