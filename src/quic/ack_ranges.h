// Acknowledgement ranges in both directions: the packet numbers a space has
// received (what its ACK frames report) and the ranges a received ACK frame
// acknowledges.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "quic/frame.h"

namespace vask::quic::recovery {

inline constexpr size_t kMaxAckRanges = 32;

// Inclusive range of packet numbers. Invariant: low <= high.
struct AckRange {
  uint64_t low;
  uint64_t high;
};

// Packet numbers received in one space. Invariant: ranges[0, count) are
// descending, disjoint and never adjacent; count <= 32; every number below
// floor counts as received.
struct ReceivedPackets {
  AckRange ranges[kMaxAckRanges];
  size_t count = 0;
  uint64_t floor = 0;
};

// True when n lies in a range or below the floor (a duplicate packet).
bool received_contains(const ReceivedPackets& r, uint64_t n);

// Records packet number n: extends and joins neighbouring ranges, or
// inserts {n, n}. With 32 ranges a number below all of them is not
// recorded; any other new range drops the lowest one first. An insertion
// that leaves 32 ranges raises the floor to the low of the 32nd. Cannot fail.
void received_record(ReceivedPackets& r, uint64_t n);

// Forgets every range (the space's keys were discarded); the floor stays.
inline void received_clear(ReceivedPackets& r) { r.count = 0; }

// Appends the ACK frame (type 0x02, the given ACK Delay field, no ECN
// counts) that reports every range, highest first. Nothing is written for
// an empty tracker. OutOfMemory leaves `out` as it was.
EngineError write_received_ack(const ReceivedPackets& r, uint64_t ack_delay, ByteBuffer& out);

// The ranges a received ACK frame acknowledges, first range first (the
// highest). Invariant: count <= 32; ranges descending and disjoint.
struct AckedRanges {
  AckRange ranges[kMaxAckRanges];
  size_t count = 0;
  uint64_t largest = 0;  // Largest Acknowledged
  uint64_t smallest = 0;  // low of the last range held

  bool contains(uint64_t n) const;
};

// Validates an ACK frame against a space whose next packet number is
// next_packet_number and collects its first 32 ranges (later pairs are
// validated, not used). ProtocolViolation when the First ACK Range exceeds
// the Largest Acknowledged, the Largest Acknowledged was never sent
// (>= next_packet_number), a range would reach below packet number 0, or
// the range pairs are shorter than their count says.
EngineError decode_acked_ranges(const QuicFrame& frame, uint64_t next_packet_number, AckedRanges* out);

}  // namespace vask::quic::recovery
