// Random ACK frames against a random history of sent packets, with timers
// firing in between. The recovery state must never crash or loop without
// bound, must refuse an ACK of a packet never sent, and must keep its books:
// every packet is outstanding, acknowledged or lost exactly once, and bytes
// in flight always equal the in-flight packets still outstanding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/byte_buffer.h"
#include "quic/ack_processing.h"
#include "quic/ack_ranges.h"
#include "quic/frame.h"
#include "quic/frame_writer.h"
#include "quic/loss_detection.h"
#include "quic/timers.h"

using namespace vask;
using namespace vask::quic;
using namespace vask::quic::recovery;

namespace {

// Caps the history, because check_books walks all of it after each step.
constexpr uint64_t kMaxPackets = 2048;

// Reads past the end return 0, so callers can build a whole frame or packet without checking how
// much input is left.
struct Input {
  const uint8_t* p;
  size_t left;
  uint8_t byte() {
    if (!left) return 0;
    --left;
    return *p++;
  }
  uint64_t u16() { return uint64_t(byte()) << 8 | byte(); }
};

enum class Fate : uint8_t { Unsent, Outstanding, Acked, Lost };

// An independent record to compare with the recovery state. fate is indexed by packet number and
// grows together with next_pn, so any number below next_pn is a valid index.
struct Model {
  RecoverySpace space;
  CongestionController cc;
  RttEstimator rtt;
  PeerAckParameters peer;
  AckOutcome out;
  std::vector<Fate> fate;
  std::vector<uint64_t> size;
  uint64_t next_pn = 0;
  uint64_t now = 1;
  size_t space_index = 0;

  // Compares both ways: each tracked packet must be Outstanding in fate, and the equal counts then
  // show that none went missing from space.sent.
  void check_books() {
    uint64_t in_flight = 0;
    size_t outstanding = 0;
    space.sent.for_each([&](const SentPacket& p) {
      if (p.packet_number >= next_pn || fate[p.packet_number] != Fate::Outstanding) std::abort();
      if (p.in_flight) in_flight += p.size;
    });
    for (Fate f : fate) outstanding += f == Fate::Outstanding;
    if (outstanding != space.sent.size()) std::abort();
    if (in_flight != cc.bytes_in_flight) std::abort();
    if (cc.congestion_window < kMinimumWindow) std::abort();
  }

  // Only an Outstanding packet may be settled, so one reported twice, or as both acknowledged and
  // lost, aborts here.
  void settle(const Vec<uint64_t>& pns, Fate to) {
    for (uint64_t pn : pns) {
      if (pn >= next_pn || fate[pn] != Fate::Outstanding) std::abort();
      fate[pn] = to;
    }
  }

  void send(Input& in) {
    if (next_pn >= kMaxPackets) return;
    uint8_t flags = in.byte();
    bool eliciting = flags & 1;
    // Sizes run from 20 to 1419 bytes.
    uint64_t sz = 20 + (in.u16() % 1400);
    now += in.byte();
    if (!ok(reserve_sent_packet(space))) std::abort();
    // The same input bit fills both trailing flags. Recording comes after the reservation, whose
    // failure is the one checked.
    record_sent_packet(space, cc, SentPacket{next_pn, now, sz, uint8_t(eliciting), uint8_t(eliciting)});
    fate.push_back(Fate::Outstanding);
    size.push_back(sz);
    ++next_pn;
  }

  void apply_ack(const QuicFrame& f) {
    size_t before = space.sent.size();
    EngineError e = process_ack(f, space_index, next_pn, peer, space, rtt, cc, now, &out);
    // With packets 0 to 4 sent, next_pn is 5 and a largest of 5 must be refused with nothing
    // removed. The lists in out are not looked at in this case.
    if (f.largest_acknowledged >= next_pn) {
      if (e != EngineError::ProtocolViolation || space.sent.size() != before) std::abort();
      return;
    }
    if (!ok(e) && e != EngineError::ProtocolViolation) std::abort();
    AckedRanges acked;
    if (ok(decode_acked_ranges(f, next_pn, &acked)))
      for (uint64_t pn : out.newly_acked)
        if (!acked.contains(pn)) std::abort();
    // Both lists come in ascending packet-number order.
    for (const Vec<uint64_t>* l : {&out.newly_acked, &out.lost})
      for (size_t i = 1; i < l->size(); ++i)
        if ((*l)[i - 1] >= (*l)[i]) std::abort();
    // Acknowledged packets are settled even on ProtocolViolation, as some may have been removed
    // before the error was found; losses may be reported only on success.
    settle(out.newly_acked, Fate::Acked);
    if (ok(e)) settle(out.lost, Fate::Lost);
    else if (!out.lost.empty()) std::abort();
    // Packets are conserved: 10 before, 3 acknowledged and 1 lost must leave 6.
    if (out.newly_acked.size() + out.lost.size() + space.sent.size() != before) std::abort();
  }

  // An ACK decoded from raw fuzz bytes behind an ACK type byte.
  void raw_ack(Input& in) {
    size_t n = in.byte() % 64;
    if (n > in.left) n = in.left;
    std::vector<uint8_t> bytes(1 + n);
    // Chooses the plain ACK type 0x02 or the ECN one 0x03. This reads a byte after n was clamped,
    // so at the end of the input the last body byte may come out as 0.
    bytes[0] = 0x02 | (in.byte() & 1);
    for (size_t i = 0; i < n; ++i) bytes[1 + i] = in.byte();
    QuicFrame f = decode_frame(ByteSlice(bytes.data(), bytes.size()));
    if (ok(f.error) && f.kind == FrameKind::Ack) apply_ack(f);
  }

  // A well-formed ACK near what was sent, so most of them take effect.
  void shaped_ack(Input& in) {
    // Ranges from two below the newest packet to one above it: with next_pn 10 it gives 7 to 10,
    // and 10 was never sent.
    uint64_t largest = next_pn == 0 ? in.byte() : (next_pn - 1) + (in.byte() & 3) - 2;
    uint64_t first = in.byte() % 8;
    if (first > largest) first = largest;
    AckRangePair pairs[40];
    size_t count = in.byte() % 41;
    // Small gaps and lengths keep the ranges near largest, yet up to 40 pairs can still run below
    // packet 0; apply_ack accepts ProtocolViolation for that.
    for (size_t i = 0; i < count; ++i) pairs[i] = {uint64_t(in.byte() % 4), uint64_t(in.byte() % 4)};
    ByteBuffer buf;
    if (!ok(write_ack(buf, largest, in.u16(), first, pairs, count))) return;
    if (in.byte() & 1) {  // ECN counts
      uint8_t ecn[3];
      // Values below 64 encode as one-byte varints, so three bytes are exactly the three ECN
      // counts. The type byte already written must change to 0x03 to match.
      for (uint8_t& b : ecn) b = in.byte() & 0x3f;
      buf.data()[0] = 0x03;
      if (!ok(buf.append(ecn, 3))) return;
    }
    QuicFrame f = decode_frame(buf.slice());
    if (!ok(f.error) || f.kind != FrameKind::Ack) std::abort();
    apply_ack(f);
  }

  void timers(Input& in) {
    now += in.u16() * 64;
    // The peer's delay is turned from milliseconds to microseconds and counts only in the
    // application space.
    uint64_t mad = space_index == kRecoveryApplicationSpace ? peer.max_ack_delay_ms * 1000 : 0;
    if (space.loss_time.present && now >= space.loss_time.value) {
      // out is shared with apply_ack; a leftover entry would already be Lost and make settle
      // abort.
      out.lost.clear();
      if (!ok(detect_lost_packets(space, rtt, cc, mad, now, &out.lost))) std::abort();
      settle(out.lost, Fate::Lost);
    }
    MaybeU64 oldest = on_pto_timeout(space, rtt, mad, true, now);
    if (oldest.present && (oldest.value >= next_pn || fate[oldest.value] != Fate::Outstanding)) std::abort();
    IdleTimer idle;
    SpaceTimerView view{&space, true, mad};
    MaybeU64 d = next_deadline(idle, &view, 1, rtt);
    // The idle timer is at its defaults, so once the PTO has fired and no loss time is set, no
    // deadline may remain. Otherwise a loop waiting on deadlines could wake for the same expiry
    // again and again.
    if (d.present && pto_already_fired(space) && !space.loss_time.present) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  Model m;
  m.space_index = in.byte() % 3;
  // Covers 0 to 21, one above the largest exponent the protocol allows.
  m.peer.ack_delay_exponent = in.byte() % 22;
  m.peer.max_ack_delay_ms = in.byte();
  while (in.left) {
    // Two of the five choices send, which keeps packets available to acknowledge or lose. The
    // choice itself uses up a byte, so the loop ends.
    switch (in.byte() % 5) {
      case 0:
      case 1:
        m.send(in);
        break;
      case 2:
        m.raw_ack(in);
        break;
      case 3:
        m.shaped_ack(in);
        break;
      default:
        m.timers(in);
        break;
    }
    m.check_books();
  }
  return 0;
}
