// An in-memory stand-in for the QUIC connection under an H3Session, and a
// pair of them wired back to back so a client and a server session can talk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/engine_event.h"
#include "http3/h3_session.h"
#include "http3/h3_stream_processor.h"
#include "http3/h3_transport.h"
#include "h3_test_util.h"

namespace vask::http3::test {

// Both halves of one stream. Bytes stay in recv and sent after use, and the counters taken and
// delivered mark how far the reader and the peer have got, so tests can inspect the full history.
struct FakeStream {
  // Receive half: every byte received, `taken` of them out of the buffer.
  std::vector<uint8_t> recv;
  size_t taken = 0;
  // Flow-control credit returned to the peer, kept apart from taken because bytes can leave the
  // buffer before they are credited.
  uint64_t credited = 0;
  bool fin = false;
  bool reset = false;
  uint64_t reset_code = 0;
  // Set by a FIN or a reset. After a reset it may exceed the bytes received, which marks the
  // stream as incomplete.
  uint64_t final_size = 0;
  bool recv_retired = false;
  // Tells streams the peer has sent on from entries created by a local write or a test lookup,
  // which have no receive half.
  bool has_recv = false;
  // Send half: everything queued, `delivered` of it handed to the peer.
  std::vector<uint8_t> sent;
  size_t delivered = 0;
  bool sent_fin = false;
  bool fin_delivered = false;
  bool sent_reset = false;
  uint64_t sent_reset_code = 0;
  bool reset_delivered = false;
  bool stop_sending = false;
  uint64_t stop_code = 0;
};

// The session calls the H3Transport half while a test plays the peer through the receive
// functions. Both work on the same map, and a received byte, FIN or reset reaches the session only
// after its id has been collected by take_received_streams.
class FakeTransport final : public H3Transport {
 public:
  explicit FakeTransport(bool client) : client_(client) {}

  // --- H3Transport ---
  bool is_client() const override { return client_; }
  bool can_send_application() const override { return true; }
  // Hands out the waiting ids in order of first arrival and forgets them; an id returns when
  // something new arrives on it.
  EngineError take_received_streams(Vec<uint64_t>& out) override {
    for (uint64_t id : pending_) out.push_back(id);
    pending_.clear();
    return EngineError::Ok;
  }
  bool has_receive_stream(uint64_t id) const override {
    auto it = streams_.find(id);
    return it != streams_.end() && it->second.has_recv && !it->second.recv_retired;
  }
  // The low two bits of an id give its initiator and direction, and opening a stream also opens
  // the lower ones of its type. Once 10 has received something, 2 and 6 count as opened too.
  bool peer_opened(uint64_t id) const override {
    for (const auto& [other, s] : streams_)
      if ((other & 3) == (id & 3) && other >= id && s.has_recv) return true;
    return false;
  }
  ByteSlice readable(uint64_t id) const override {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.recv_retired) return ByteSlice();
    const FakeStream& s = it->second;
    // The slice points into recv, so a later receive on this stream may invalidate it.
    return ByteSlice(s.recv.data() + s.taken, s.recv.size() - s.taken);
  }
  bool receive_complete(uint64_t id) const override {
    auto it = streams_.find(id);
    if (it == streams_.end()) return false;
    const FakeStream& s = it->second;
    // Says that all bytes have arrived, not that they were read. A reset with missing bytes does
    // not satisfy it.
    return (s.fin || s.reset) && s.recv.size() == s.final_size;
  }
  bool reset_received(uint64_t id, uint64_t* code) const override {
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.reset) return false;
    *code = it->second.reset_code;
    return true;
  }
  void consume(uint64_t id, size_t n) override {
    FakeStream& s = streams_[id];
    // Consuming more than has arrived fails the test instead of passing unnoticed.
    EXPECT_LE(s.taken + n, s.recv.size());
    s.taken += n;
  }
  void credit(uint64_t id, uint64_t n) override {
    FakeStream& s = streams_[id];
    // Credit is capped at what was taken but not yet credited: with 10 taken and 8 credited,
    // asking for 5 adds 2.
    const uint64_t room = s.taken - s.credited;
    s.credited += n < room ? n : room;
  }
  void release(uint64_t id, size_t n) override {
    consume(id, n);
    FakeStream& s = streams_[id];
    // Covers earlier bytes that were taken without credit as well as these n.
    s.credited = s.taken;
  }
  // Also credits bytes still sitting unread in the buffer.
  void credit_all_received(uint64_t id) override {
    FakeStream& s = streams_[id];
    s.credited = s.recv.size();
  }
  // Returns true once per stream, on the call that retires it. A reset is enough by itself, but a
  // FIN also needs all bytes taken.
  bool retire(uint64_t id) override {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.recv_retired) return false;
    FakeStream& s = it->second;
    const bool done = s.reset || (s.fin && s.taken == s.final_size);
    if (done) s.recv_retired = true;
    if (done) ++retired_;
    return done;
  }
  bool receive_retired(uint64_t id) const override {
    auto it = streams_.find(id);
    return it != streams_.end() && it->second.recv_retired;
  }
  EngineError write(uint64_t id, ByteSlice bytes, bool fin) override {
    // Checked before the map is touched, so an injected failure neither records bytes nor creates
    // a stream entry.
    if (fail_writes_ || (fail_writes_on_ && *fail_writes_on_ == id)) return EngineError::H3Error;
    FakeStream& s = streams_[id];
    // Nothing may follow a FIN or a reset on the send half.
    if (s.sent_fin || s.sent_reset) return EngineError::H3Error;
    s.sent.insert(s.sent.end(), bytes.begin(), bytes.end());
    if (fin) s.sent_fin = true;
    return EngineError::Ok;
  }
  EngineError reset_stream(uint64_t id, uint64_t code) override {
    FakeStream& s = streams_[id];
    // The first reset keeps its code. A repeat, or a reset after FIN, changes nothing and still
    // returns Ok.
    if (!s.sent_reset && !s.sent_fin) {
      s.sent_reset = true;
      s.sent_reset_code = code;
    }
    return EngineError::Ok;
  }
  EngineError stop_sending(uint64_t id, uint64_t code) override {
    FakeStream& s = streams_[id];
    s.stop_sending = true;
    s.stop_code = code;
    return EngineError::Ok;
  }
  void close_connection(uint64_t code, ByteSlice reason) override {
    ++closes_;
    // The first close decides the code and reason; later ones are merely counted, so a test can
    // detect a double close.
    if (closes_ == 1) {
      close_code_ = code;
      close_reason_ = std::string(reason.view());
    }
    closed_ = true;
  }
  bool is_closed() const override { return closed_; }
  void flush() override { ++flushes_; }

  // --- test side ---
  // Bytes the peer sent on `id` arrive (with FIN when `fin`).
  void receive(uint64_t id, const std::vector<uint8_t>& bytes, bool fin = false) {
    FakeStream& s = streams_[id];
    s.has_recv = true;
    s.recv.insert(s.recv.end(), bytes.begin(), bytes.end());
    if (fin) {
      s.fin = true;
      s.final_size = s.recv.size();
    }
    note(id);
  }
  void receive_hex(uint64_t id, const std::string& h, bool fin = false) { receive(id, hex(h), fin); }
  // The peer reset `id` after sending what already arrived plus `missing` bytes.
  void receive_reset(uint64_t id, uint64_t code, uint64_t missing = 0) {
    FakeStream& s = streams_[id];
    s.has_recv = true;
    s.reset = true;
    s.reset_code = code;
    // With 5 bytes received and 3 missing the final size is 8, so receive_complete stays false
    // until the rest arrives.
    s.final_size = s.recv.size() + missing;
    note(id);
  }

  // Looking up an unknown id creates an empty entry, which has no receive half until something
  // arrives.
  FakeStream& stream(uint64_t id) { return streams_[id]; }
  const std::map<uint64_t, FakeStream>& streams() const { return streams_; }
  std::string sent_hex(uint64_t id) { return to_hex(ByteSlice(streams_[id].sent.data(), streams_[id].sent.size())); }
  bool closed() const { return closed_; }
  uint64_t close_code() const { return close_code_; }
  const std::string& close_reason() const { return close_reason_; }
  int closes() const { return closes_; }
  int flushes() const { return flushes_; }
  int retired() const { return retired_; }
  void set_fail_writes(bool v) { fail_writes_ = v; }
  // Writes on `id` alone fail (nullopt: none).
  void set_fail_writes_on(std::optional<uint64_t> id) { fail_writes_on_ = id; }

  // Moves what this side sent on `id` to `peer` (only new bytes).
  void deliver(uint64_t id, FakeTransport& peer) {
    FakeStream& s = streams_[id];
    // A FIN with no new bytes still has to be delivered, once, as an empty receive.
    if (s.delivered < s.sent.size() || (s.sent_fin && !s.fin_delivered)) {
      std::vector<uint8_t> bytes(s.sent.begin() + s.delivered, s.sent.end());
      s.delivered = s.sent.size();
      const bool fin = s.sent_fin && !s.fin_delivered;
      if (fin) s.fin_delivered = true;
      peer.receive(id, bytes, fin);
    }
    // The reset goes after the bytes, so the peer's final size includes all that was sent before
    // it.
    if (s.sent_reset && !s.reset_delivered) {
      s.reset_delivered = true;
      peer.receive_reset(id, s.sent_reset_code, s.sent.size() - s.delivered);
    }
  }
  void deliver_all(FakeTransport& peer) {
    for (auto& [id, s] : streams_) deliver(id, peer);
  }

 private:
  void note(uint64_t id) {
    // Keeps an id from being queued twice when several chunks arrive between two passes.
    for (uint64_t p : pending_)
      if (p == id) return;
    pending_.push_back(id);
  }

  bool client_;
  std::map<uint64_t, FakeStream> streams_;
  std::vector<uint64_t> pending_;
  bool closed_ = false;
  uint64_t close_code_ = 0;
  std::string close_reason_;
  int closes_ = 0;
  int flushes_ = 0;
  int retired_ = 0;
  bool fail_writes_ = false;
  // Limits injected write failures to one stream, so a test can break a single stream while the
  // others keep working.
  std::optional<uint64_t> fail_writes_on_;
};

// An event copied out of the queue, so it outlives the arena.
struct Ev {
  uint8_t kind = 0;
  uint64_t stream_id = 0;
  std::string method, target, path, query;
  uint16_t status = 0;
  Pairs fields;
  std::string data;
  bool end_stream = false;
  uint64_t code = 0;  // RstStream error code, GoAway id
  std::vector<SettingPair> settings;
};

// Pulls events until the session reports NeedData or ConnectionClosed; that last event is not
// included in the result.
inline std::vector<Ev> drain(H3Session& s) {
  std::vector<Ev> out;
  for (;;) {
    EngineEvent e;
    h3_next_event(s, &e);
    if (e.kind == h3_kind::NeedData || e.kind == h3_kind::ConnectionClosed) return out;
    Ev ev;
    ev.kind = e.kind;
    // A kind without a case here is still recorded, with its kind alone.
    switch (e.kind) {
      case h3_kind::Request:
        ev.stream_id = e.request.stream_id;
        ev.method = std::string(e.request.method.view());
        ev.target = std::string(e.request.target.view());
        ev.path = std::string(e.request.path.view());
        ev.query = std::string(e.request.query.view());
        ev.fields = pairs_of(e.request.fields);
        ev.end_stream = e.request.end_stream;
        break;
      case h3_kind::Response:
        ev.stream_id = e.response.stream_id;
        ev.status = e.response.status;
        ev.fields = pairs_of(e.response.fields);
        break;
      case h3_kind::Data:
        ev.stream_id = e.data.stream_id;
        ev.data = std::string(e.data.bytes.view());
        break;
      case h3_kind::EndOfMessage:
        ev.stream_id = e.end_of_message.stream_id;
        ev.fields = pairs_of(e.end_of_message.trailers);
        break;
      case h3_kind::Settings:
        // The pairs are copied because the event holds a pointer and a count rather than the
        // values.
        ev.settings.assign(e.settings.pairs, e.settings.pairs + e.settings.count);
        break;
      case h3_kind::GoAway:
        ev.code = e.goaway.last_stream_id;
        break;
      case h3_kind::RstStream:
        ev.stream_id = e.rst_stream.stream_id;
        ev.code = e.rst_stream.error_code;
        break;
    }
    out.push_back(ev);
  }
}

inline std::vector<uint8_t> kinds_of(const std::vector<Ev>& evs) {
  std::vector<uint8_t> out;
  for (const Ev& e : evs) out.push_back(e.kind);
  return out;
}

// A client and a server session over two fakes.
struct SessionPair {
  // The transports are members, destroyed after the destructor body has destroyed both sessions
  // that point at them.
  FakeTransport client_t{true};
  FakeTransport server_t{false};
  H3Session* client = nullptr;
  H3Session* server = nullptr;

  SessionPair() {
    EXPECT_EQ(create_h3_session(&client_t, &client), EngineError::Ok);
    EXPECT_EQ(create_h3_session(&server_t, &server), EngineError::Ok);
  }
  ~SessionPair() {
    destroy_h3_session(client);
    destroy_h3_session(server);
  }
  // A copy would hold the same two session pointers and destroy them a second time.
  SessionPair(const SessionPair&) = delete;
  SessionPair& operator=(const SessionPair&) = delete;

  // Moves the client's new output across and runs one server pass. Whatever the server writes in
  // that pass waits for to_client, so a round trip takes both calls.
  EngineError to_server() {
    client_t.deliver_all(server_t);
    return h3_receive_pass(*server);
  }
  EngineError to_client() {
    server_t.deliver_all(client_t);
    return h3_receive_pass(*client);
  }
};

}  // namespace vask::http3::test
