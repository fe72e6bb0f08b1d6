// What the HTTP/3 session needs from the QUIC connection beneath it. The
// QUIC glue implements this interface; the session never sees QUIC records.
// Every call runs synchronously and none of them re-enters the session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/slice.h"
#include "common/vec.h"

namespace vask::http3 {

class H3Transport {
 public:
  // True when this endpoint is the client (so the peer is the server).
  virtual bool is_client() const = 0;

  // Whether 0-RTT or 1-RTT keys exist, so queued stream data can leave.
  virtual bool can_send_application() const = 0;

  // Appends to `out` the IDs of the streams that received data (or a FIN or
  // a reset) since the last call, in the order they received it, each once,
  // and forgets them. OutOfMemory leaves the pending list in place.
  virtual EngineError take_received_streams(Vec<uint64_t>& out) = 0;

  // --- receive half of one stream (no-ops / false / empty without one) ---

  // The peer opened the stream and its receive record still exists.
  virtual bool has_receive_stream(uint64_t id) const = 0;
  // The peer has opened this stream of its own, itself or by opening a later
  // one of the same type (RFC 9000 2.1), so this endpoint may send on it.
  virtual bool peer_opened(uint64_t id) const = 0;
  // The contiguous received bytes not yet taken out of the receive buffer;
  // borrowed until the next call that changes this stream.
  virtual ByteSlice readable(uint64_t id) const = 0;
  // The final size is known and every byte up to it arrived (also after a
  // RESET_STREAM whose final size has been reached).
  virtual bool receive_complete(uint64_t id) const = 0;
  // The peer reset the stream; *code gets its error code (0 when none was
  // recorded).
  virtual bool reset_received(uint64_t id, uint64_t* code) const = 0;
  // Removes n bytes (n <= readable().len) from the head of the receive
  // buffer without returning flow-control credit for them.
  virtual void consume(uint64_t id, size_t n) = 0;
  // Returns credit for min(n, taken - credited) bytes: the HTTP/3 layer's
  // frame overhead, or DATA payload the application consumed.
  virtual void credit(uint64_t id, uint64_t n) = 0;
  // consume(n), then credit every byte taken out so far.
  virtual void release(uint64_t id, size_t n) = 0;
  // Counts every byte received so far as credited.
  virtual void credit_all_received(uint64_t id) = 0;
  // Frees the finished halves of the stream; true when the receive half is
  // gone (the session then drops its record).
  virtual bool retire(uint64_t id) = 0;
  // The stream's receive half was retired: the stream is over for this
  // endpoint except for what is still queued on its send half.
  virtual bool receive_retired(uint64_t id) const = 0;

  // --- send half ---

  // Queues bytes (possibly none) and an optional FIN on the stream, opening
  // its send half when needed. H3Error when the stream cannot be opened
  // (stream limit) or has already ended; OutOfMemory.
  virtual EngineError write(uint64_t id, ByteSlice bytes, bool fin) = 0;
  // Ends the send half with RESET_STREAM carrying `code` unless it was reset
  // before. H3Error when the stream cannot be opened; OutOfMemory.
  virtual EngineError reset_stream(uint64_t id, uint64_t code) = 0;
  // Queues STOP_SENDING with `code`. H3Error; OutOfMemory.
  virtual EngineError stop_sending(uint64_t id, uint64_t code) = 0;

  // --- connection ---

  // Sends one application CONNECTION_CLOSE with an HTTP/3 code and reason
  // and marks the connection closed.
  virtual void close_connection(uint64_t code, ByteSlice reason) = 0;
  // The QUIC connection is closed (by either side, or idle).
  virtual bool is_closed() const = 0;
  // Packs what was queued into datagrams (the flush every command ends with).
  virtual void flush() = 0;

 protected:
  ~H3Transport() = default;
};

}  // namespace vask::http3
