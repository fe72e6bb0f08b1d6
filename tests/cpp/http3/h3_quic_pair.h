// A client and a server H3OverQuic in one process: the TLS credentials and
// transport parameters of the QUIC connection pair, datagrams carried by the
// test, and a clock the test advances.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "common/engine_event.h"
#include "http3/h3_over_quic.h"
#include "quic/connection_pair.h"

namespace vask::http3::test {

struct H3QuicPair {
  quic::testing::ConnectionPair quic;  // configuration only: its connections stay null
  H3OverQuic* client = nullptr;
  H3OverQuic* server = nullptr;
  uint64_t now = 1000000;
  // Called with every event a side hands out, right after the receive that
  // produced it.
  std::function<void(H3OverQuic& side, const EngineEvent& ev)> on_event;

  // Transport parameters of both sides: idle timeout 30 s, the given
  // connection and stream windows.
  explicit H3QuicPair(uint64_t max_data = 1 << 20, uint64_t stream_data = 1 << 18) {
    quic.server_tp = quic::testing::transport_params(30000, max_data, stream_data);
    quic.client_tp = quic::testing::transport_params(30000, max_data, stream_data);
    quic.server_config.local_transport_params = quic::testing::slice(quic.server_tp);
    quic.client_config.tls.local_transport_params = quic::testing::slice(quic.client_tp);
  }
  ~H3QuicPair() {
    H3OverQuic::destroy(client);
    H3OverQuic::destroy(server);
  }

  void start() { ASSERT_EQ(H3OverQuic::start_client(quic.client_config, &client), EngineError::Ok); }

  static std::vector<quic::testing::Bytes> take(H3OverQuic* side) {
    std::vector<quic::testing::Bytes> out;
    if (side == nullptr) return out;
    quic::DatagramCursor cursor;
    H3OutboundDatagram d;
    while (side->next_datagram(cursor, &d)) out.push_back(quic::testing::bytes(d.data));
    side->clear_datagrams();
    return out;
  }

  EngineError deliver(bool to_server, const quic::testing::Bytes& d) {
    ByteSlice datagram = quic::testing::slice(d);
    if (to_server && server == nullptr) {
      ByteSlice dcid;
      EXPECT_EQ(classify_first_datagram(datagram, &dcid), FirstDatagram::Initial);
      quic.server_config.ticket_store_horizon = quic.store.horizon();
      quic.server_config.now_ms = now / 1000;
      H3ServerStart start;
      start.handshake = &quic.server_config;
      start.server_cid = quic::testing::slice(quic.server_cid);
      EngineError e = H3OverQuic::accept_initial(dcid, start, &server);
      if (!ok(e)) return e;
    }
    H3OverQuic* target = to_server ? server : client;
    ByteSlice address = quic::testing::slice(to_server ? quic.client_address : quic.server_address);
    EngineError e = target->receive_datagram(datagram, now, &address);
    drain(*target);
    return e;
  }

  void drain(H3OverQuic& side) {
    for (;;) {
      EngineEvent ev;
      side.next_event(&ev);
      if (ev.kind == h3_kind::NeedData || ev.kind == h3_kind::ConnectionClosed) return;
      if (on_event) on_event(side, ev);
    }
  }

  // Carries one batch each way; returns how many datagrams were carried.
  size_t exchange() {
    size_t moved = 0;
    for (bool to_server : {true, false}) {
      std::vector<quic::testing::Bytes> batch = take(to_server ? client : server);
      moved += batch.size();
      for (const quic::testing::Bytes& d : batch) {
        H3OverQuic* target = to_server ? server : client;
        if (target != nullptr && target->quic().closed) continue;
        EXPECT_EQ(deliver(to_server, d), EngineError::Ok) << (to_server ? "server" : "client") << " receive";
      }
      now += 5000;  // 5 ms one way
    }
    return moved;
  }

  bool handshake_done() const {
    return client != nullptr && server != nullptr && client->quic().handshake_confirmed &&
           server->quic().handshake_confirmed;
  }

  // Carries datagrams until `done` holds or nothing is left to carry; no
  // timer is fired and no command is issued on the way.
  bool run_without_timers(const std::function<bool()>& done) {
    while (!done())
      if (exchange() == 0) return done();
    return true;
  }
};

}  // namespace vask::http3::test
