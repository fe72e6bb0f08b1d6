// Helpers for the loss-recovery tests: ACK frames built from ranges and
// spaces filled with sent packets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "quic/ack_ranges.h"
#include "quic/congestion.h"
#include "quic/frame.h"
#include "quic/recovery_space.h"
#include "quic/varint.h"

namespace vask::quic::recovery::testing {

// An ACK frame encoded from raw fields and decoded again; the frame borrows
// `bytes`, so the object must outlive its use of `frame`.
struct AckFrameBytes {
  std::vector<uint8_t> bytes;
  QuicFrame frame;
};

struct RawAck {
  uint64_t largest;
  uint64_t delay;
  uint64_t first_range;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;  // (Gap, ACK Range Length)
  bool ecn = false;
  uint64_t ect0 = 0, ect1 = 0, ce = 0;
};

inline void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t buf[8];
  size_t n = write_varint(buf, v);
  out.insert(out.end(), buf, buf + n);
}

inline void encode_ack(const RawAck& a, AckFrameBytes* out) {
  out->bytes.clear();
  out->bytes.push_back(a.ecn ? 0x03 : 0x02);
  put_varint(out->bytes, a.largest);
  put_varint(out->bytes, a.delay);
  put_varint(out->bytes, a.pairs.size());
  put_varint(out->bytes, a.first_range);
  for (auto [gap, len] : a.pairs) {
    put_varint(out->bytes, gap);
    put_varint(out->bytes, len);
  }
  if (a.ecn) {
    put_varint(out->bytes, a.ect0);
    put_varint(out->bytes, a.ect1);
    put_varint(out->bytes, a.ce);
  }
  out->frame = decode_frame(ByteSlice(out->bytes.data(), out->bytes.size()));
  ASSERT_EQ(out->frame.error, EngineError::Ok);
  ASSERT_EQ(out->frame.kind, FrameKind::Ack);
}

// The raw ACK that acknowledges exactly `ranges` (inclusive, highest first).
inline RawAck ack_of(const std::vector<AckRange>& ranges, uint64_t delay = 0) {
  RawAck a{ranges[0].high, delay, ranges[0].high - ranges[0].low, {}};
  for (size_t i = 1; i < ranges.size(); ++i)
    a.pairs.push_back({ranges[i - 1].low - ranges[i].high - 2, ranges[i].high - ranges[i].low});
  return a;
}

// Sends one packet into the space the way the packet builder would.
inline void send(RecoverySpace& s, CongestionController& cc, uint64_t pn, uint64_t time, uint64_t size = 1200,
                 bool eliciting = true) {
  ASSERT_EQ(reserve_sent_packet(s), EngineError::Ok);
  record_sent_packet(s, cc, SentPacket{pn, time, size, uint8_t(eliciting), uint8_t(eliciting)});
}

inline std::vector<uint64_t> sent_numbers(const RecoverySpace& s) {
  std::vector<uint64_t> out;
  s.sent.for_each([&](const SentPacket& p) { out.push_back(p.packet_number); });
  return out;
}

template <typename V>
std::vector<uint64_t> sorted(const V& v) {
  std::vector<uint64_t> out(v.begin(), v.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vask::quic::recovery::testing
