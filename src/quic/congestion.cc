/*
 * Keeps the congestion window and the bytes in flight as packets are sent, acknowledged or lost.
 * Acks free flight space and can grow the window. A congestion event cuts it and stores a start
 * time, against which the send times of later acks and events are compared.
 */
#include "quic/congestion.h"

#include "common/invariant.h"

namespace vask::quic::recovery {

void congestion_on_sent(CongestionController& cc, uint64_t size) {
  VASK_INVARIANT(!__builtin_add_overflow(cc.bytes_in_flight, size, &cc.bytes_in_flight));
}

void congestion_remove_from_flight(CongestionController& cc, uint64_t size) {
  cc.bytes_in_flight = cc.bytes_in_flight > size ? cc.bytes_in_flight - size : 0;
}

void congestion_on_acked(CongestionController& cc, uint64_t time_sent, uint64_t size) {
  congestion_remove_from_flight(cc, size);
  if (cc.recovery_start.present) {
    if (time_sent <= cc.recovery_start.value) return;
    cc.recovery_start = {};
  }
  uint64_t growth;
  if (cc.congestion_window < cc.ssthresh) {
    growth = size;
  } else {
    uint64_t product;
    VASK_INVARIANT(!__builtin_mul_overflow(cc.max_datagram_size, size, &product));
    // Adds about one datagram per window acknowledged: at a window of 12000, a 1200-byte packet
    // adds 1200 * 1200 / 12000 = 120.
    growth = product / cc.congestion_window;
  }
  VASK_INVARIANT(!__builtin_add_overflow(cc.congestion_window, growth, &cc.congestion_window));
}

void congestion_on_event(CongestionController& cc, uint64_t time_sent, uint64_t now) {
  if (cc.recovery_start.present && time_sent <= cc.recovery_start.value) return;
  cc.recovery_start = {now, true};
  cc.ssthresh = cc.congestion_window / 2;
  uint64_t floor = 2 * cc.max_datagram_size;
  // A window of 12000 falls to 6000; one of 3000 gives ssthresh 1500 but a window of 2400.
  cc.congestion_window = cc.ssthresh > floor ? cc.ssthresh : floor;
}

void congestion_on_persistent(CongestionController& cc) {
  cc.congestion_window = 2 * cc.max_datagram_size;
  // With no recovery start, the next ack can grow the window whatever its send time.
  cc.recovery_start = {};
}

}  // namespace vask::quic::recovery
