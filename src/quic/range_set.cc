#include "quic/range_set.h"

#include <cstring>

namespace vask::quic {

EngineError RangeSet::insert_at(size_t i, ByteRange r) {
  EngineError e = ranges_.push_back(r);
  if (!ok(e)) return e;
  size_t n = ranges_.size();
  std::memmove(ranges_.data() + i + 1, ranges_.data() + i, (n - 1 - i) * sizeof(ByteRange));
  ranges_[i] = r;
  return EngineError::Ok;
}

EngineError RangeSet::insert(uint64_t offset, uint64_t length) {
  if (length == 0) return EngineError::Ok;
  uint64_t start = offset;
  uint64_t end = offset + length;
  if (end < offset) end = UINT64_MAX;  // saturate: offsets are 62-bit in practice
  // First range that ends at or after start (overlapping or touching).
  size_t first = 0;
  size_t n = ranges_.size();
  while (first < n && ranges_[first].end() < start) ++first;
  size_t last = first;  // one past the last range merged
  while (last < n && ranges_[last].offset <= end) {
    if (ranges_[last].offset < start) start = ranges_[last].offset;
    if (ranges_[last].end() > end) end = ranges_[last].end();
    ++last;
  }
  ByteRange merged{start, end - start};
  if (last == first) return insert_at(first, merged);
  // Replace ranges [first, last) by the merged one; no allocation needed.
  ranges_[first] = merged;
  size_t drop = last - first - 1;
  if (drop) {
    std::memmove(ranges_.data() + first + 1, ranges_.data() + last, (n - last) * sizeof(ByteRange));
    ranges_.truncate(n - drop);
  }
  return EngineError::Ok;
}

EngineError RangeSet::remove(uint64_t offset, uint64_t length) {
  if (length == 0) return EngineError::Ok;
  uint64_t a = offset;
  uint64_t e = offset + length;
  if (e < offset) e = UINT64_MAX;
  // A range strictly containing [a, e) splits in two: the one case that grows.
  for (size_t i = 0; i < ranges_.size(); ++i) {
    ByteRange r = ranges_[i];
    if (r.offset >= e) break;
    if (r.offset < a && r.end() > e) {
      EngineError err = insert_at(i + 1, ByteRange{e, r.end() - e});
      if (!ok(err)) return err;
      ranges_[i].length = a - r.offset;
      return EngineError::Ok;
    }
  }
  size_t i = 0;
  while (i < ranges_.size()) {
    ByteRange r = ranges_[i];
    if (r.offset >= e) break;
    if (r.end() <= a) {
      ++i;
      continue;
    }
    if (r.offset < a) {  // keep the part below a
      ranges_[i].length = a - r.offset;
      ++i;
    } else if (r.end() > e) {  // keep the part above e
      ranges_[i] = ByteRange{e, r.end() - e};
      ++i;
    } else {
      ranges_.erase(i);
    }
  }
  return EngineError::Ok;
}

}  // namespace vask::quic
