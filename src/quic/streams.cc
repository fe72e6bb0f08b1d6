/*
 * Opens, looks up and frees the send and receive records of streams. A lookup that finds no record
 * creates one, after a stream-count check where the ID falls under one, and a STOP_SENDING that
 * came before the send record is applied as soon as that record exists. The two halves are freed
 * separately: the send half through release_send_record, the receive half through retire_stream,
 * which first enters the sequence number in the ranges that stream_retired searches. Counts of
 * opened and closed peer streams decide together when MAX_STREAMS is owed.
 */
#include "quic/streams.h"

#include <algorithm>
#include <cstring>

#include "quic/stream_id.h"

namespace vask::quic {

namespace {

PeerStreamLimit& peer_limit(QuicConnection& c, uint64_t id) {
  return is_unidirectional(id) ? c.peer_stream_limit_uni : c.peer_stream_limit_bidi;
}
LocalStreamLimit& local_limit(QuicConnection& c, uint64_t id) {
  return is_unidirectional(id) ? c.local_stream_limit_uni : c.local_stream_limit_bidi;
}
BlockedReport& streams_blocked(QuicConnection& c, uint64_t id) {
  return is_unidirectional(id) ? c.streams_blocked_uni : c.streams_blocked_bidi;
}
bool& max_streams_owed(QuicConnection& c, uint64_t id) {
  return is_unidirectional(id) ? c.max_streams_uni_owed : c.max_streams_bidi_owed;
}

void maybe_owe_max_streams(QuicConnection& c, uint64_t id) {
  LocalStreamLimit& l = local_limit(c, id);
  // get_or_accept_peer_stream admits only sequences below limit, which keeps peer_opened at or
  // under it, so the subtraction does not wrap. With limit and window both 100, the update is owed
  // once 51 streams are opened (49 left, below 50), provided a closed stream has not been credited
  // yet.
  if (l.closed > l.credited && l.limit - l.peer_opened < (l.window + 1) / 2) max_streams_owed(c, id) = true;
}

void request_close(TransportCloseRequest* close, const char* reason) {
  // With a null close the caller learns of the full history only from the return value. reason is
  // kept as a pointer, so it must outlive the request, as string literals do.
  if (!close) return;
  close->error_code = 0x1;
  close->reason = reason;
  close->requested = true;
}

enum class RetireRecord { Recorded, HistoryFull, OutOfMemory };

// Ranges are half-open [low, high), ascending and never touching, because neighbours are merged;
// so n is tested only against the first range with high >= n. With [0,3) and [4,6), n = 3 extends
// the first to [0,4), which now meets the second and becomes [0,6).
RetireRecord record_retired(Vec<SequenceRange>& ranges, uint64_t n) {
  size_t count = ranges.size();
  size_t i = 0;
  while (i < count && ranges[i].high < n) ++i;
  if (i < count) {
    SequenceRange& r = ranges[i];
    if (n >= r.low && n < r.high) return RetireRecord::Recorded;
    if (n == r.high) {
      r.high = n + 1;
      if (i + 1 < count && ranges[i + 1].low == r.high) {
        r.high = ranges[i + 1].high;
        ranges.erase(i + 1);
      }
      return RetireRecord::Recorded;
    }
    // The range before this one, if there is one, ends below n, so lowering low cannot make the
    // two touch.
    if (n + 1 == r.low) {
      r.low = n;
      return RetireRecord::Recorded;
    }
  }
  // Only a number that touches no kept range needs a new slot, so a full history still takes
  // numbers that extend a range or lie inside one.
  if (count >= kMaxRetiredRanges) return RetireRecord::HistoryFull;
  if (!ok(ranges.push_back(SequenceRange{}))) return RetireRecord::OutOfMemory;
  std::memmove(ranges.data() + i + 1, ranges.data() + i, (count - i) * sizeof(SequenceRange));
  ranges[i] = SequenceRange{n, n + 1};
  return RetireRecord::Recorded;
}

}  // namespace

EngineError note_peer_reset(QuicConnection& c, uint64_t id, TransportCloseRequest* close) {
  // Tested before the size, so a repeated STOP_SENDING for a held ID does not close the connection
  // when the set is full.
  if (c.stopped_streams.contains(id)) return EngineError::Ok;
  if (c.stopped_streams.size() >= kMaxStoppedStreams) {
    request_close(close, "peer reset stream limit");
    return EngineError::StreamLimitError;
  }
  return c.stopped_streams.insert(id);
}

Found<QuicStream> get_or_open_stream(QuicConnection& c, StreamTable& t, uint64_t id,
                                     TransportCloseRequest* close) {
  Found<QuicStream> f;
  const uint64_t* early = c.early_stop_sending.find(id);
  if (early) {
    // Done before the record is created: when the set is full, no record appears and the early
    // entry stays for a later call.
    f.error = note_peer_reset(c, id, close);
    if (!ok(f.error)) return f;
  }
  QuicStream* s = t.send.find(id);
  if (!s) {
    if (is_locally_initiated(id, c.is_client)) {
      PeerStreamLimit& l = peer_limit(c, id);
      uint64_t seq = stream_sequence(id);
      if (seq >= l.limit) {
        BlockedReport& b = streams_blocked(c, id);
        // limit is a count, so with limit 10 the last sequence allowed is 9. The report is armed
        // again only when none is pending or the limit has risen; repeated attempts at one limit
        // leave sent alone.
        if (!b.pending || b.limit < l.limit) {
          b.limit = l.limit;
          b.sent = false;
          b.pending = true;
        }
        f.error = EngineError::StreamLimitError;
        return f;
      }
      // Opened only counts once the record exists; see below.
    }
    s = t.send.create(id);
    if (!s) {
      f.error = EngineError::OutOfMemory;
      return f;
    }
    if (is_locally_initiated(id, c.is_client)) {
      PeerStreamLimit& l = peer_limit(c, id);
      // opened is one past the highest sequence, not a tally: opening sequence 5 first makes it 6.
      l.opened = std::max(l.opened, stream_sequence(id) + 1);
    }
  }
  if (early) {
    uint64_t code = *early;
    c.early_stop_sending.erase(id);
    // A record already reset keeps its own code and final size.
    if (!s->reset) {
      s->final_size = s->send_offset;
      s->reset_error_code = code;
      s->reset = true;
    }
  }
  f.record = s;
  return f;
}

Found<QuicRecvStream> get_or_accept_peer_stream(QuicConnection& c, StreamTable& t, uint64_t id) {
  Found<QuicRecvStream> f;
  if (QuicRecvStream* s = t.recv.find(id)) {
    f.record = s;
    return f;
  }
  bool peer = !is_locally_initiated(id, c.is_client);
  // Locally initiated IDs skip this check, since get_or_open_stream holds them to the peer's limit
  // instead.
  if (peer && stream_sequence(id) >= local_limit(c, id).limit) {
    f.error = EngineError::StreamLimitError;
    return f;
  }
  QuicRecvStream* s = t.recv.create(id);
  if (!s) {
    f.error = EngineError::OutOfMemory;
    return f;
  }
  if (peer) {
    LocalStreamLimit& l = local_limit(c, id);
    l.peer_opened = std::max(l.peer_opened, stream_sequence(id) + 1);
    maybe_owe_max_streams(c, id);
  }
  f.record = s;
  return f;
}

EngineError note_stream_touched(QuicConnection& c, uint64_t id) {
  for (uint64_t x : c.streams_touched)
    if (x == id) return EngineError::Ok;
  return c.streams_touched.push_back(id);
}

void consume_stream_bytes_by_id(StreamTable& t, uint64_t id, uint64_t n) {
  if (QuicRecvStream* s = t.recv.find(id)) consume_stream_bytes(*s, n);
}

bool stream_retired(const QuicConnection& c, uint64_t id) {
  const Vec<SequenceRange>& ranges = c.retired_stream_ranges[stream_type(id)];
  uint64_t n = stream_sequence(id);
  // Ascending and disjoint: binary search for the last range starting at or below n.
  size_t lo = 0, hi = ranges.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (ranges[mid].low <= n)
      lo = mid + 1;
    else
      hi = mid;
  }
  // lo is now the number of ranges that start at or below n, so lo - 1 is the only candidate. With
  // [0,3) and [5,6), n = 4 gives lo = 1, and 4 < 3 fails: not retired.
  return lo > 0 && n < ranges[lo - 1].high;
}

namespace {

// Pointers to the send record dangle after this call, so callers must finish reading the record
// first.
void release_send_record(QuicConnection& c, StreamTable& t, uint64_t id) {
  if (QuicRecvStream* r = t.recv.find(id)) r->send_half_released = true;
  c.send_credits.erase(id);
  c.stopped_streams.erase(id);
  t.send.destroy(id);
}

}  // namespace

bool release_send_stream_if_finished(QuicConnection& c, StreamTable& t, uint64_t id) {
  QuicStream* s = t.send.find(id);
  if (!s || !send_stream_complete(*s)) return false;
  release_send_record(c, t, id);
  return true;
}

bool retire_stream(QuicConnection& c, StreamTable& t, uint64_t id, TransportCloseRequest* close) {
  // The caller is done with the stream: a half without a FIN whose bytes are
  // all acknowledged goes too.
  if (QuicStream* s = t.send.find(id); s && send_stream_finished(*s)) release_send_record(c, t, id);
  QuicRecvStream* r = t.recv.find(id);
  if (!r || r->state == RecvState::Receiving || r->state == RecvState::SizeKnown) return false;
  if (c.early_stop_sending.contains(id) && !t.send.find(id)) {
    // The send half comes into existence already reset, so its RESET_STREAM goes out.
    Found<QuicStream> f = get_or_open_stream(c, t, id, close);
    if (!ok(f.error)) return false;
  }
  // Recorded before the receive record is destroyed, so a full history or OutOfMemory keeps the
  // receive half and a later call can try again.
  switch (record_retired(c.retired_stream_ranges[stream_type(id)], stream_sequence(id))) {
    case RetireRecord::Recorded:
      break;
    case RetireRecord::HistoryFull:
      request_close(close, "retired stream history limit");
      return false;
    case RetireRecord::OutOfMemory:
      return false;
  }
  c.receive_credits.erase(id);
  // Credit a MAX_STREAM_DATA left after the send half was freed has no user.
  if (!t.send.find(id)) {
    c.send_credits.erase(id);
    c.stopped_streams.erase(id);
  }
  c.max_stream_data_owed.erase(id);
  c.peer_stream_blocked_reports.erase(id);
  if (!is_locally_initiated(id, c.is_client)) {
    // Counted only after the ID is recorded, so a failed attempt followed by a retry does not
    // count the stream twice.
    local_limit(c, id).closed += 1;
    maybe_owe_max_streams(c, id);
  }
  t.recv.destroy(id);
  return true;
}

}  // namespace vask::quic
