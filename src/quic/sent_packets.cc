#include "quic/sent_packets.h"

#include <cstring>

#include "common/invariant.h"

namespace vask::quic::recovery {

namespace {

// The first slot in [lo, hi) whose key is at least `want`, for keys that
// never fall from one slot to the next; hi when there is none.
template <typename Key>
size_t lower_bound(const Vec<SentPacket>& slots, size_t lo, size_t hi, uint64_t want, Key key, uint64_t* probes) {
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    ++*probes;
    if (key(slots[mid]) < want) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

}  // namespace

size_t SentPacketList::find(size_t i) const {
  const size_t n = slots_.size();
  size_t live = i;
  while (live < n && next_[live] != 0) {
    live = next_[live];
    ++examined_;
  }
  if (live < n) ++examined_;
  // Every slot of the chain walked now leads straight to its end.
  while (i < live) {
    const size_t step = next_[i];
    next_[i] = uint32_t(live);
    i = step;
  }
  return live;
}

size_t SentPacketList::first() const {
  head_ = find(head_);
  return head_;
}

size_t SentPacketList::first_at_or_above(uint64_t pn) const {
  const size_t head = first();
  if (head == end() || slots_[head].packet_number >= pn) return head;
  if (slots_[slots_.size() - 1].packet_number < pn) return end();
  const size_t slot = lower_bound(
      slots_, head + 1, slots_.size(), pn, [](const SentPacket& p) { return p.packet_number; }, &examined_);
  return find(slot);
}

void SentPacketList::remove(size_t slot) {
  VASK_INVARIANT(slot < slots_.size() && next_[slot] == 0);
  next_[slot] = uint32_t(slot + 1);
  --live_;
  if (slots_[slot].ack_eliciting) --live_eliciting_;
}

void SentPacketList::compact() {
  size_t kept = 0;
  for (size_t i = first(); i != end(); i = next(i)) slots_[kept++] = slots_[i];
  VASK_INVARIANT(kept == live_);
  slots_.truncate(kept);
  next_.truncate(kept);
  std::memset(next_.data(), 0, kept * sizeof(uint32_t));
  head_ = 0;
}

EngineError SentPacketList::reserve_one() {
  const size_t n = slots_.size();
  if (n < slots_.capacity() && n < next_.capacity()) return EngineError::Ok;
  // Compacting a list at least half tombstones costs no more than the
  // removals that made them, and keeps the slots within twice the records.
  if (n > 0 && live_ <= n / 2) {
    compact();
    return EngineError::Ok;
  }
  if (n + 1 >= UINT32_MAX) return EngineError::OutOfMemory;  // skip links are 32-bit
  EngineError e = slots_.reserve(n + 1);
  if (ok(e)) e = next_.reserve(n + 1);
  return e;
}

void SentPacketList::append(const SentPacket& p) {
  VASK_INVARIANT(slots_.size() < slots_.capacity() && next_.size() < next_.capacity());
  VASK_INVARIANT(slots_.empty() || p.packet_number > slots_.back().packet_number);
  if (!slots_.empty() && p.time_sent < last_time_sent_) times_ascending_ = false;
  last_time_sent_ = p.time_sent;
  VASK_INVARIANT(ok(slots_.push_back(p)));
  VASK_INVARIANT(ok(next_.push_back(0)));
  ++live_;
  if (p.ack_eliciting) ++live_eliciting_;
}

void SentPacketList::clear() {
  slots_.clear();
  next_.clear();
  head_ = 0;
  live_ = live_eliciting_ = 0;
  last_time_sent_ = 0;
  times_ascending_ = true;
}

MaybeU64 SentPacketList::oldest_ack_eliciting() const {
  if (live_eliciting_ == 0) return {};
  for (size_t i = first(); i != end(); i = next(i))
    if (slots_[i].ack_eliciting) return {slots_[i].packet_number, true};
  VASK_INVARIANT(false);
  return {};
}

bool SentPacketList::ack_eliciting_sent_within(uint64_t from, uint64_t to) const {
  if (live_eliciting_ == 0 || from > to) return false;
  if (!times_ascending_) {
    // A caller's clock that went backwards: the order tells nothing.
    for (size_t i = first(); i != end(); i = next(i)) {
      const SentPacket& p = slots_[i];
      if (p.ack_eliciting && p.time_sent >= from && p.time_sent <= to) return true;
    }
    return false;
  }
  const size_t head = first();
  size_t i = find(lower_bound(
      slots_, head, slots_.size(), from, [](const SentPacket& p) { return p.time_sent; }, &examined_));
  for (; i != end() && slots_[i].time_sent <= to; i = next(i))
    if (slots_[i].ack_eliciting) return true;
  return false;
}

}  // namespace vask::quic::recovery
