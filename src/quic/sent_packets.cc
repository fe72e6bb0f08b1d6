#include "quic/sent_packets.h"

#include "common/invariant.h"

namespace vask::quic::recovery {

void SentPacketList::append(const SentPacket& p) {
  VASK_INVARIANT(packets_.size() < packets_.capacity());
  EngineError e = packets_.push_back(p);
  VASK_INVARIANT(ok(e));
}

void SentPacketList::remove_at(size_t i) {
  VASK_INVARIANT(i < packets_.size());
  packets_[i] = packets_.back();
  packets_.pop_back();
}

bool SentPacketList::has_ack_eliciting() const {
  for (const SentPacket& p : packets_)
    if (p.ack_eliciting) return true;
  return false;
}

MaybeU64 SentPacketList::oldest_ack_eliciting() const {
  MaybeU64 out;
  for (const SentPacket& p : packets_) {
    if (!p.ack_eliciting) continue;
    if (!out.present || p.packet_number < out.value) out = {p.packet_number, true};
  }
  return out;
}

}  // namespace vask::quic::recovery
