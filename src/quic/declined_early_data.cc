/*
 * Notes the outstanding packet numbers, empties the recovery space, then hands the numbers to
 * repair_lost_packets.
 */
#include "quic/declined_early_data.h"

#include "common/vec.h"
#include "quic/loss_repair.h"

namespace vask::quic {

EngineError resend_declined_early_data(QuicConnection& c, uint64_t now) {
  recovery::RecoverySpace& r = c.spaces[kApplicationSpace].recovery;
  Vec<uint64_t> declined;
  // Reserved up front, so push_back cannot fail and failure here changes nothing.
  EngineError e = declined.reserve(r.sent.size());
  if (!ok(e)) return e;
  r.sent.for_each([&](const recovery::SentPacket& p) { (void)declined.push_back(p.packet_number); });
  recovery::discard_recovery_space(r, c.cc);
  return repair_lost_packets(c, kApplicationSpace, declined, now);
}

}  // namespace vask::quic
