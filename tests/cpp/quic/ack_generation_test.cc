#include "quic/ack_generation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection_pair.h"
#include "quic/connection_timers.h"
#include "quic/frame.h"
#include "quic/packet_assembly.h"
#include "quic/packet_protection.h"
#include "quic/send_flush.h"

namespace vask::quic {
namespace {

using testing::Bytes;
using testing::ConnectionPair;

struct DecisionCase {
  const char* name;
  bool handshake_space;
  bool eliciting;
  bool in_order;
  uint32_t already_unacked;  // ack-eliciting packets waiting before this one
  bool now;                  // the ACK goes at once
  bool owed;                 // an ACK is owed afterwards
};

const DecisionCase kDecisions[] = {
    {"first in-order packet waits", false, true, true, 0, false, true},
    {"second in-order packet acknowledges", false, true, true, 1, true, true},
    {"out of order acknowledges at once", false, true, false, 0, true, true},
    {"Initial or Handshake acknowledges at once", true, true, true, 0, true, true},
    {"ACK-only packet elicits nothing", false, false, true, 0, false, false},
    {"ACK-only packet out of order elicits nothing", false, false, false, 0, false, false},
    {"ACK-only packet leaves an owed ACK waiting", false, false, true, 1, false, true},
};

TEST(AckGeneration, WhenTheAckGoes) {
  for (const DecisionCase& tc : kDecisions) {
    SCOPED_TRACE(tc.name);
    recovery::AckGeneration g;
    for (uint32_t i = 0; i < tc.already_unacked; ++i)
      ASSERT_FALSE(recovery::on_packet_received(g, true, true, true, false, 25000, 1000));
    EXPECT_EQ(recovery::on_packet_received(g, tc.eliciting, tc.in_order, true, tc.handshake_space, 25000, 2000),
              tc.now);
    EXPECT_EQ(recovery::ack_due(g, 2000), tc.now);
    EXPECT_EQ(g.eliciting_unacked > 0, tc.owed);
    // A waiting ACK is due max_ack_delay after the first packet it covers.
    if (tc.owed) {
      EXPECT_TRUE(recovery::ack_due(g, (tc.already_unacked ? 1000 : 2000) + 25000));
    }
    recovery::on_ack_sent(g);
    EXPECT_FALSE(recovery::ack_due(g, UINT64_MAX));
  }
}

// An established pair with nothing in flight or owed either way.
struct QuietPair {
  ConnectionPair p;
  QuietPair() {
    p.start();
    EXPECT_TRUE(p.run_until([&] { return p.handshake_done(); }));
    EXPECT_TRUE(p.run_until([&] {
      for (QuicConnection* c : {p.client, p.server})
        if (c->cc.bytes_in_flight != 0 || c->spaces[kApplicationSpace].ack_generation.eliciting_unacked) return false;
      return true;
    }));
    ConnectionPair::take(p.client);
    ConnectionPair::take(p.server);
  }

  // n 1-RTT packets from the server: ack-eliciting PINGs, or PADDING only.
  std::vector<Bytes> server_packets(const std::vector<bool>& eliciting) {
    for (bool e : eliciting) {
      Bytes payload(20, 0);
      if (e) payload[0] = 0x01;
      EXPECT_EQ(send_packet(*p.server, kApplicationSpace, testing::slice(payload), e, p.now).error, EngineError::Ok);
    }
    return ConnectionPair::take(p.server);
  }

  // Delivers one datagram to the client and flushes, as the binding does;
  // the datagrams the client sent in answer.
  std::vector<Bytes> deliver(const Bytes& d) {
    EXPECT_EQ(p.deliver_to_client(d), EngineError::Ok);
    EXPECT_EQ(send_pending_frames(*p.client), EngineError::Ok);
    return ConnectionPair::take(p.client);
  }

  // The one ACK frame of a 1-RTT datagram the client sent.
  QuicFrame ack_in(const Bytes& d) {
    PacketSpace& s = p.server->spaces[kApplicationSpace];
    UnprotectedPacket u = unprotect_packet(*p.server, testing::slice(d), 1 + p.client->destination_cid.slice().len,
                                           kApplicationSpace, false, s.read_keys, s.receive_key_phase, true);
    EXPECT_EQ(u.error, EngineError::Ok);
    plain = testing::bytes(u.plaintext);
    QuicFrame f = decode_frame(testing::slice(plain));
    EXPECT_EQ(f.kind, FrameKind::Ack);
    return f;
  }
  Bytes plain;
};

struct PatternCase {
  const char* name;
  std::vector<bool> eliciting;  // the packets the server sends, by index
  std::vector<size_t> order;    // which of them arrive, in arrival order
  const char* acks;             // per arrival: 'A' an ACK went out at once, '-' none
};

const PatternCase kPatterns[] = {
    {"one in-order packet waits for the timer", {true}, {0}, "-"},
    {"every second in-order packet", {true, true, true, true, true}, {0, 1, 2, 3, 4}, "-A-A-"},
    {"a gap acknowledges at once", {true, true, true}, {0, 2}, "-A"},
    {"in order again after a gap waits again", {true, true, true, true, true}, {0, 2, 3, 4}, "-A-A"},
    {"a packet below the largest at once", {true, true}, {1, 0}, "AA"},
    {"reversed flight", {true, true, true, true}, {3, 2, 1, 0}, "AAAA"},
    {"ACK-only packets elicit nothing", {false, false, false}, {0, 1, 2}, "---"},
    {"ACK-only packets out of order elicit nothing", {false, false, false}, {2, 1, 0}, "---"},
    {"only ack-eliciting packets count", {true, false, true}, {0, 1, 2}, "--A"},
};

TEST(AckGeneration, AckPatternOfAnArrivalOrder) {
  for (const PatternCase& tc : kPatterns) {
    SCOPED_TRACE(tc.name);
    QuietPair q;
    std::vector<Bytes> sent = q.server_packets(tc.eliciting);
    ASSERT_EQ(sent.size(), tc.eliciting.size());
    std::string pattern;
    for (size_t i : tc.order) {
      std::vector<Bytes> answer = q.deliver(sent[i]);
      EXPECT_LE(answer.size(), 1u);
      if (!answer.empty()) q.ack_in(answer[0]);
      pattern += answer.empty() ? '-' : 'A';
      q.p.now += 100;
    }
    EXPECT_EQ(pattern, tc.acks);
  }
}

TEST(AckGeneration, DatagramsBeforeOneFlushGetOneAck) {
  // A receiver reading a batch of datagrams flushes once after the batch:
  // one ACK reports them all, whatever their number.
  for (size_t n : {2u, 3u, 8u}) {
    SCOPED_TRACE(n);
    QuietPair q;
    std::vector<Bytes> sent = q.server_packets(std::vector<bool>(n, true));
    for (const Bytes& d : sent) ASSERT_EQ(q.p.deliver_to_client(d), EngineError::Ok);
    EXPECT_EQ(quic_datagram_count(*q.p.client), 0u) << "nothing leaves before the flush";
    ASSERT_EQ(send_pending_frames(*q.p.client), EngineError::Ok);
    std::vector<Bytes> out = ConnectionPair::take(q.p.client);
    ASSERT_EQ(out.size(), 1u);
    QuicFrame ack = q.ack_in(out[0]);
    EXPECT_EQ(ack.largest_acknowledged, q.p.server->spaces[kApplicationSpace].next_packet_number - 1);
    EXPECT_GE(ack.first_ack_range, n - 1);
  }
}

TEST(AckGeneration, DelayedAckFiresAtOurMaxAckDelay) {
  for (uint64_t max_ack_delay_ms : {25u, 10u, 1u}) {
    SCOPED_TRACE(std::to_string(max_ack_delay_ms) + " ms");
    QuietPair q;
    q.p.client->local_params.max_ack_delay = max_ack_delay_ms;
    std::vector<Bytes> sent = q.server_packets({true});
    const uint64_t arrival = q.p.now;
    ASSERT_TRUE(q.deliver(sent[0]).empty());
    Timeout t = quic_next_timeout(*q.p.client);
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.time, arrival + max_ack_delay_ms * 1000);
    ASSERT_EQ(quic_handle_timeout(*q.p.client, t.time - 1), EngineError::Ok);
    EXPECT_TRUE(ConnectionPair::take(q.p.client).empty()) << "not before the deadline";
    const uint64_t fired = t.time;
    ASSERT_EQ(quic_handle_timeout(*q.p.client, fired), EngineError::Ok);
    std::vector<Bytes> out = ConnectionPair::take(q.p.client);
    ASSERT_EQ(out.size(), 1u);
    QuicFrame ack = q.ack_in(out[0]);
    EXPECT_EQ(ack.largest_acknowledged, q.p.server->spaces[kApplicationSpace].next_packet_number - 1);
    // The delay since the largest packet arrived, in our ack_delay_exponent's units.
    EXPECT_EQ(ack.ack_delay, (max_ack_delay_ms * 1000) >> q.p.client->local_params.ack_delay_exponent);
    EXPECT_EQ(q.p.client->spaces[kApplicationSpace].ack_generation.eliciting_unacked, 0u);
    // Nothing owed: the ack timer is gone, only the idle timer remains.
    t = quic_next_timeout(*q.p.client);
    ASSERT_TRUE(t.present);
    EXPECT_GT(t.time, fired + 1000000);
  }
}

TEST(AckGeneration, ImmediateAckReportsTheDelaySinceTheLargestArrived) {
  QuietPair q;
  std::vector<Bytes> sent = q.server_packets({true, true});
  ASSERT_TRUE(q.deliver(sent[0]).empty());
  q.p.now += 8000;
  std::vector<Bytes> out = q.deliver(sent[1]);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(q.ack_in(out[0]).ack_delay, 0u) << "sent as the largest arrived";
}

}  // namespace
}  // namespace vask::quic
