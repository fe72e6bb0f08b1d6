// H1Engine: the receive and send state of an HTTP/1.1 connection. Its
// H1Connection (h1_connection.h) owns it; the receive side
// (receive_buffer.h, h1_parser.h) and the serializer (serializer.h) work on
// it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/field.h"
#include "common/slice.h"
#include "common/vec.h"
#include "http1/chunked.h"

namespace vask {

struct H1Writer;  // serializer record, defined in http1/serializer.h

enum class H1ReceiveState : uint8_t {
  Head = 0,
  ContentLength = 1,
  Chunked = 2,
  UntilClose = 3,
  EndOfMessage = 4,
  Done = 5,
  ConnectionClosed = 6,
  Failed = 7,
};

// Part of a caller's input object not yet copied into recv_buf. The engine
// never dereferences `object`: its owner's hooks keep it alive (see
// h1_connection.h). Invariant: object is null exactly when the hold is empty
// (ptr null, len 0); `whole` says the bytes are all of the object.
struct HeldInput {
  void* object = nullptr;
  const uint8_t* ptr = nullptr;
  size_t len = 0;
  bool whole = false;
};

// Where one trailer line lies in trailer_bytes.
struct TrailerSpan {
  uint64_t offset;
  uint64_t length;
};

// Every buffer of the engine lives on the C allocator; nothing else is used.
struct CAllocator {};

inline constexpr size_t kH1MethodCapacity = 16;

// The method of one request sent whose final response has not been read.
struct PendingMethod {
  uint8_t bytes[kH1MethodCapacity];
  uint8_t len;  // 0 when the method was longer than 16 bytes
};

// Invariants: consumed <= recv_buf.size(); scan_pos and line_start are
// relative to consumed and line_start <= scan_pos; method_len and
// sent_method_len <= 16 (0 when the method was longer); trailers and
// trailer_spans have the same count; Failed and ConnectionClosed are terminal.
struct H1Engine {
  CAllocator allocator;
  uint64_t max_line = 16384;       // longest start, field, chunk-size or trailer line
  uint64_t max_headers = 100;      // most field lines in one head
  uint64_t max_head = 65536;       // most bytes in one head
  uint64_t max_trailers = 100;     // most trailer lines in one chunked body
  uint64_t max_trailer_bytes = 65536;
  uint64_t max_buffer = 8388608;   // most unconsumed received bytes; 0 = no limit
  bool strict = true;              // a bare LF is an error
  ByteBuffer recv_buf;             // received bytes; events point into it
  uint64_t consumed = 0;           // front bytes of recv_buf already parsed
  uint64_t scan_pos = 0;           // where the LF search of the head resumes
  uint64_t line_start = 0;         // start of the current head line
  uint64_t line_count = 0;         // lines seen so far in the current head
  FieldVec headers;                // fields of the last head (slices into recv_buf)
  FieldVec trailers;               // trailer fields (slices into trailer_bytes)
  ByteBuffer trailer_bytes;        // copies of the trailer lines
  Vec<TrailerSpan> trailer_spans;  // one per trailer line
  uint64_t trailer_size = 0;       // trailer bytes counted against max_trailer_bytes
  uint64_t body_remaining = 0;     // Content-Length bytes still to deliver
  ChunkDecoder chunk;
  uint64_t sent_method_len = 0;
  ByteSlice upgrade_value;         // Upgrade value of the request just parsed; ptr null = none
  bool message_close = false;      // the head just parsed requires closing
  EngineError error = EngineError::ProtocolError;  // stored error of the failed state
  bool is_client = false;          // client parses status lines, server request lines
  H1ReceiveState state = H1ReceiveState::Head;
  uint8_t sent_method[kH1MethodCapacity] = {};  // last request sent (client)
  bool head_pending = false;       // message_close/upgrade_value not yet taken
  bool eof = false;                // the peer closed its sending side
  H1Writer* writer = nullptr;      // owned by the H1Connection; allocated on first send
  uint64_t method_len = 0;
  uint8_t method[kH1MethodCapacity] = {};  // method of the current exchange
  bool request_http10 = false;     // server: the request of the current exchange came as HTTP/1.0
  bool method_known = false;       // a request head was seen or sent in this cycle
  bool should_close = false;       // close after this exchange; sticky until the next cycle
  HeldInput held;                  // caller's input held by reference
  // Client: methods of the requests sent and not yet answered by a final
  // response, oldest at pending_head. A client may send its next request
  // before reading the previous response; each response is still framed by
  // the method of the request it answers.
  Vec<PendingMethod> pending_methods;
  size_t pending_head = 0;

  ByteSlice method_slice() const { return ByteSlice(method, method_len); }
  ByteSlice sent_method_slice() const { return ByteSlice(sent_method, sent_method_len); }
};

// Sets the defaults above and the role. The engine must be freshly
// constructed or deinitialised.
void init_h1_engine(H1Engine& e, bool is_client);

// Frees the engine's own buffers (recv_buf, headers, trailers, trailer_bytes,
// trailer_spans). It does not touch writer or held: the H1Connection frees
// and releases those.
void deinit_h1_engine(H1Engine& e);

// Resets the per-message receive fields for the next exchange on a
// keep-alive connection: state Head, the head scan, field lists and trailer
// storage emptied (capacity kept), the chunk decoder, sent_method,
// head_pending, method_known and should_close. Keeps recv_buf, consumed,
// eof, held, the writer and method. The caller checks that the state is
// Done first.
void reset_h1_cycle(H1Engine& e);

// Copies a method of at most 16 bytes into `method`; a longer one records
// length 0.
void record_h1_method(H1Engine& e, ByteSlice m);
void record_h1_sent_method(H1Engine& e, ByteSlice m);

// Client: queues the method of a request about to be sent, so that its
// response is framed by it. Errors: OutOfMemory (nothing queued).
EngineError push_h1_request_method(H1Engine& e, ByteSlice m);
// Drops the most recently queued method again (its head could not be sent).
void unpush_h1_request_method(H1Engine& e);
// Client, on a final response head: moves the oldest queued method into
// sent_method. Without a queued method sent_method stays as it is.
void take_h1_response_method(H1Engine& e);

}  // namespace vask
