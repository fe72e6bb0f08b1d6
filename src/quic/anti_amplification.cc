/*
 * Picks the byte counters that apply to a server's next send and checks them against the threefold
 * limit.
 */
#include "quic/anti_amplification.h"

#include <algorithm>

namespace vask::quic {

bool within_amplification_limit(uint64_t received, uint64_t sent, uint64_t n) {
  // The cap is UINT64_MAX / 3, so the product tops out at exactly UINT64_MAX instead of wrapping.
  uint64_t allowed = 3 * std::min<uint64_t>(received, 0x5555555555555555ull);
  // Subtracting avoids overflow in sent + n: with 1200 received and 3000 sent, 600 more bytes pass
  // and 601 do not.
  return allowed >= sent && allowed - sent >= n;
}

bool may_send_bytes(const QuicConnection& c, const PathState& paths, uint64_t n) {
  if (c.is_client) return true;
  OptionalU64 key = c.current_datagram_path.present ? c.current_datagram_path : c.active_path;
  if (!key.present) {
    if (c.address_validated) return true;
    return within_amplification_limit(c.total_bytes_received, c.total_bytes_sent, n);
  }
  if (const PathRecord* p = paths.find(key.value))
    return p->validated || within_amplification_limit(p->bytes_received, p->bytes_sent, n);
  const ProvisionalAddress& prov = paths.provisional;
  if (prov.present && prov.key == key.value)
    return prov.record.validated ||
           within_amplification_limit(prov.record.bytes_received, prov.record.bytes_sent, n);
  return false;
}

}  // namespace vask::quic
