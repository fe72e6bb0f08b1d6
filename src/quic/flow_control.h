// Credit bookkeeping of a connection: how much the peer may send (receive
// credit, returned as the application consumes bytes and advertised with
// MAX_DATA and MAX_STREAM_DATA) and how much this endpoint may send (send
// credit granted by the peer). Also the STOP_SENDING queue.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "quic/connection.h"
#include "quic/streams.h"

namespace vask::quic {

template <typename T>
struct CreditRef {
  T* entry = nullptr;
  EngineError error = EngineError::Ok;
};

// The local transport parameter that limits what the peer sends on id.
uint64_t local_stream_data_limit(const QuicConnection& c, uint64_t id);
// The peer's transport parameter that limits what this endpoint sends on id.
uint64_t peer_stream_data_limit(const QuicConnection& c, uint64_t id);

// The send credit entry of id, created from the peer's parameters when
// absent. OutOfMemory.
CreditRef<SendCredit> get_or_create_send_credit(QuicConnection& c, uint64_t id);

// The receive credit entry of id, created from the local parameters when
// absent. OutOfMemory.
CreditRef<ReceiveCredit> get_or_create_receive_credit(QuicConnection& c, uint64_t id);

// Incoming data on id would raise its highest received offset to end, an
// increase of `increase` over the connection: FlowControlError when end
// passes the stream's limit (the local parameter while no entry exists) or
// the connection total would pass the receive limit.
EngineError check_receive_credit(const QuicConnection& c, uint64_t id, uint64_t end, uint64_t increase);

// Accounts accepted data: total received += increase and the entry's
// highest received offset rises to end (when an entry exists).
void note_received(QuicConnection& c, uint64_t id, uint64_t end, uint64_t increase);

// The stream's credited offset was advanced by n (the caller advanced it):
// owes MAX_DATA when less than half the connection window remains, and
// MAX_STREAM_DATA for id when less than half its window remains. An
// allocation failure of the owed set is not reported: the next credit
// update retries it.
void update_receive_credit(QuicConnection& c, uint64_t id, const QuicRecvStream& s, uint64_t n);

// Credits every byte received on id that will not be read and sets
// *unconsumed (the HTTP/3 layer's count, may be null) to 0.
void consume_all_received(QuicConnection& c, StreamTable& t, uint64_t id, uint64_t* unconsumed);

// Owes a MAX_STREAM_DATA for id. OutOfMemory unless id is already owed.
EngineError queue_max_stream_data(QuicConnection& c, uint64_t id);

// Owes a STOP_SENDING for id; an existing entry keeps its first code.
// OutOfMemory.
EngineError queue_stop_sending(QuicConnection& c, uint64_t id, uint64_t error_code);

// MAX_DATA value to advertise: consumed + window (saturating at 2^62 - 1).
uint64_t next_max_data(const QuicConnection& c);
// MAX_STREAM_DATA value to advertise for an entry.
uint64_t next_max_stream_data(const ReceiveCredit& r);

// The peer's MAX_DATA and MAX_STREAM_DATA: limits only grow, and a pending
// blocked report below the new limit is dropped.
void apply_max_data(QuicConnection& c, uint64_t limit);
EngineError apply_max_stream_data(QuicConnection& c, uint64_t id, uint64_t limit);

// New bytes the flush may send on a stream with entry `credit`, before the
// congestion window; records DATA_BLOCKED or STREAM_DATA_BLOCKED when a
// credit is exhausted. OutOfMemory is swallowed for STREAM_DATA_BLOCKED (it
// is owed again on the next flush).
uint64_t send_credit_allowance(QuicConnection& c, uint64_t id, const SendCredit& credit);

}  // namespace vask::quic
