/*
 * Converts between sets of packet numbers and the ranges of ACK frames. For packets received, each
 * number is merged into a bounded list of ranges, highest first, which the ACK writer turns into
 * gaps and lengths; for packets sent, a peer's frame is decoded back into such a list. Ranges in
 * either list neither overlap nor touch, and the early exits and gap arithmetic rely on that and
 * on the order.
 */
#include "quic/ack_ranges.h"

#include <cstring>

#include "common/invariant.h"
#include "quic/frame_writer.h"
#include "quic/varint.h"

namespace vask::quic::recovery {

namespace {

void remove_range(ReceivedPackets& r, size_t i) {
  std::memmove(&r.ranges[i], &r.ranges[i + 1], (r.count - i - 1) * sizeof(AckRange));
  --r.count;
}

void insert_range(ReceivedPackets& r, size_t at, uint64_t n) {
  if (r.count == kMaxAckRanges) {
    if (at == kMaxAckRanges) return;  // older than everything still tracked
    --r.count;                        // the lowest range gives way
  }
  std::memmove(&r.ranges[at + 1], &r.ranges[at], (r.count - at) * sizeof(AckRange));
  r.ranges[at] = {n, n};
  ++r.count;
  // A full list raises the floor to its lowest number, so numbers given up with a dropped range
  // count as received from then on and can't be recorded again.
  if (r.count == kMaxAckRanges && r.ranges[kMaxAckRanges - 1].low > r.floor)
    r.floor = r.ranges[kMaxAckRanges - 1].low;
}

}  // namespace

bool received_contains(const ReceivedPackets& r, uint64_t n) {
  if (n < r.floor) return true;
  for (size_t i = 0; i < r.count; ++i) {
    if (n > r.ranges[i].high) return false;
    if (n >= r.ranges[i].low) return true;
  }
  return false;
}

void received_record(ReceivedPackets& r, uint64_t n) {
  if (n < r.floor) return;
  for (size_t i = 0; i < r.count; ++i) {
    AckRange& cur = r.ranges[i];
    // n lies in the hole above this range, and the previous pass ruled out touching the range
    // before it, so it starts its own.
    if (n > cur.high + 1) {
      insert_range(r, i, n);
      return;
    }
    if (n == cur.high + 1) {
      cur.high = n;
      if (i > 0 && r.ranges[i - 1].low == n + 1) {
        r.ranges[i - 1].low = cur.low;
        remove_range(r, i);
      }
      return;
    }
    if (n >= cur.low) return;
    if (n + 1 == cur.low) {
      cur.low = n;
      // n may have closed the hole below: with 8-9 and 3-6, recording 7 gives 7-9, then 3-9 as one
      // range.
      if (i + 1 < r.count && r.ranges[i + 1].high + 1 == n) {
        cur.low = r.ranges[i + 1].low;
        remove_range(r, i + 1);
      }
      return;
    }
  }
  insert_range(r, r.count, n);
}

EngineError write_received_ack(const ReceivedPackets& r, uint64_t ack_delay, ByteBuffer& out) {
  if (r.count == 0) return EngineError::Ok;
  AckRangePair pairs[kMaxAckRanges - 1];
  for (size_t i = 1; i < r.count; ++i) {
    // The wire gap is one less than the count of missing numbers: 10-12 above 4-6 gives gap 10 - 6
    // - 2 = 2 and length 2. Ranges that touched would wrap here.
    pairs[i - 1].gap = r.ranges[i - 1].low - r.ranges[i].high - 2;
    pairs[i - 1].length = r.ranges[i].high - r.ranges[i].low;
  }
  return write_ack(out, r.ranges[0].high, ack_delay, r.ranges[0].high - r.ranges[0].low, pairs, r.count - 1);
}

bool AckedRanges::contains(uint64_t n) const {
  if (count == 0 || n > largest || n < smallest) return false;
  for (size_t i = 0; i < count; ++i) {
    if (n > ranges[i].high) return false;
    if (n >= ranges[i].low) return true;
  }
  return false;
}

EngineError decode_acked_ranges(const QuicFrame& frame, uint64_t next_packet_number, AckedRanges* out) {
  if (frame.first_ack_range > frame.largest_acknowledged) return EngineError::ProtocolViolation;
  if (frame.largest_acknowledged >= next_packet_number) return EngineError::ProtocolViolation;
  AckedRanges acked;
  acked.largest = frame.largest_acknowledged;
  uint64_t low = frame.largest_acknowledged - frame.first_ack_range;
  acked.ranges[0] = {low, frame.largest_acknowledged};
  acked.count = 1;
  Reader reader(frame.ack_ranges);
  for (uint64_t i = 0; i < frame.ack_range_count; ++i) {
    uint64_t gap, length;
    if (!read_ack_range(reader, &gap, &length)) return EngineError::ProtocolViolation;
    // Gap and length are below 2^62, so gap + 2 cannot wrap.
    if (low < gap + 2) return EngineError::ProtocolViolation;
    uint64_t high = low - gap - 2;
    if (high < length) return EngineError::ProtocolViolation;
    low = high - length;
    // Ranges beyond the limit are still validated but not kept, so smallest and contains() cover
    // only the kept ones.
    if (acked.count < kMaxAckRanges) acked.ranges[acked.count++] = {low, high};
  }
  acked.smallest = acked.ranges[acked.count - 1].low;
  *out = acked;
  return EngineError::Ok;
}

}  // namespace vask::quic::recovery
