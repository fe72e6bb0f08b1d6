#include "quic/range_set.h"

#include <cstring>

namespace vask::quic {

EngineError RangeSet::insert_at(size_t i, ByteRange r) {
  // Room left over below the set is taken back, instead of growing, once
  // it is as large as the set: the move costs no more than the removals
  // that left it.
  if (head_ > 0 && head_ >= size() && ranges_.size() == ranges_.capacity()) {
    const size_t n = size();
    std::memmove(ranges_.data(), base(), n * sizeof(ByteRange));
    ranges_.truncate(n);
    head_ = 0;
  }
  EngineError e = ranges_.push_back(r);
  if (!ok(e)) return e;
  ByteRange* b = base();
  const size_t n = size();
  std::memmove(b + i + 1, b + i, (n - 1 - i) * sizeof(ByteRange));
  b[i] = r;
  return EngineError::Ok;
}

void RangeSet::drop(size_t from, size_t to) {
  if (from == to) return;
  const size_t n = size();
  if (from == 0) {
    head_ += to;
  } else {
    std::memmove(base() + from, base() + to, (n - to) * sizeof(ByteRange));
    ranges_.truncate(ranges_.size() - (to - from));
  }
  if (empty()) clear();
}

size_t RangeSet::first_ending_at_or_after(uint64_t x) const {
  // Ends ascend with the offsets, as ranges never overlap.
  size_t lo = 0, hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if ((*this)[mid].end() < x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

EngineError RangeSet::insert(uint64_t offset, uint64_t length) {
  if (length == 0) return EngineError::Ok;
  uint64_t start = offset;
  uint64_t end = offset + length;
  if (end < offset) end = UINT64_MAX;  // saturate: offsets are 62-bit in practice
  // First range that ends at or after start (overlapping or touching).
  const size_t n = size();
  const size_t first = first_ending_at_or_after(start);
  size_t last = first;  // one past the last range merged
  while (last < n && (*this)[last].offset <= end) {
    if ((*this)[last].offset < start) start = (*this)[last].offset;
    if ((*this)[last].end() > end) end = (*this)[last].end();
    ++last;
  }
  const ByteRange merged{start, end - start};
  if (last == first) return insert_at(first, merged);
  // Ranges [first, last) become the merged one; no allocation needed.
  (*this)[last - 1] = merged;
  drop(first, last - 1);
  return EngineError::Ok;
}

EngineError RangeSet::remove(uint64_t offset, uint64_t length) {
  if (length == 0) return EngineError::Ok;
  uint64_t a = offset;
  uint64_t e = offset + length;
  if (e < offset) e = UINT64_MAX;
  // Ranges ending at or below a are untouched; the first one past it may
  // hold [a, e) strictly inside, the one case that grows.
  size_t i = a == UINT64_MAX ? size() : first_ending_at_or_after(a + 1);
  if (i == size() || (*this)[i].offset >= e) return EngineError::Ok;
  const ByteRange r = (*this)[i];
  if (r.offset < a && r.end() > e) {
    EngineError err = insert_at(i + 1, ByteRange{e, r.end() - e});
    if (!ok(err)) return err;
    (*this)[i].length = a - r.offset;
    return EngineError::Ok;
  }
  if (r.offset < a) {  // keep the part below a
    (*this)[i].length = a - r.offset;
    ++i;
  }
  // Ranges [i, last) lie wholly inside [a, e).
  const size_t last = e == UINT64_MAX ? size() : first_ending_at_or_after(e + 1);
  if (last > i) drop(i, last);
  if (i < size() && (*this)[i].offset < e) {  // keep the part above e
    const ByteRange above = (*this)[i];
    (*this)[i] = ByteRange{e, above.end() - e};
  }
  return EngineError::Ok;
}

}  // namespace vask::quic
