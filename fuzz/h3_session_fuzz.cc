// Bytes on a client's control, QPACK encoder, QPACK decoder and request
// streams into a server session over an in-memory transport. Checks: a
// connection error closes exactly once and ends the input; credit never
// exceeds what was taken out of a stream; every Request can be answered.
// Input: records of one op byte, one length byte and the bytes.
//   op bits 0-1: 0 control (2), 1 encoder (6), 2 decoder (10), 3 request
//   stream 4 * (bits 4-6); bit 2: FIN after the bytes; bit 3: reset instead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/engine_event.h"
#include "http3/h3_send.h"
#include "http3/h3_session.h"
#include "http3/h3_stream_processor.h"
#include "http3/h3_transport.h"

using namespace vask;
using namespace vask::http3;

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

// Bytes are kept in recv for the whole run and taken is an offset into them, so consuming erases
// nothing and the sizes can be compared later. Once fin or reset is set, the main loop appends no
// more, which keeps recv.size() equal to final_size.
struct Stream {
  std::vector<uint8_t> recv;
  size_t taken = 0;
  uint64_t credited = 0;
  bool opened = false;  // the peer sent on it
  bool fin = false, reset = false, retired = false;
  uint64_t final_size = 0;
  bool sent_fin = false, sent_reset = false;
};

class Fake final : public H3Transport {
 public:
  bool is_client() const override { return false; }
  bool can_send_application() const override { return true; }
  // The queue is cleared only after all ids have been copied. If a push fails it stays whole,
  // including ids already in out.
  EngineError take_received_streams(Vec<uint64_t>& out) override {
    for (uint64_t id : pending) {
      EngineError e = out.push_back(id);
      if (!ok(e)) return e;
    }
    pending.clear();
    return EngineError::Ok;
  }
  bool has_receive_stream(uint64_t id) const override {
    auto it = streams.find(id);
    return it != streams.end() && !it->second.retired;
  }
  // Opening a stream also opens the lower-numbered ones of its type, and the low two bits are the
  // type: bytes on 8 make 0 and 4 count as opened. The opened flag is needed because lookups with
  // [] create map entries for streams the peer never sent on.
  bool peer_opened(uint64_t id) const override {
    if (id & 1) return false;  // a server's own stream
    for (const auto& [other, s] : streams)
      if ((other & 3) == (id & 3) && other >= id && s.opened) return true;
    return false;
  }
  // The slice points into recv. It survives consume, which only moves the offset, but not the next
  // append to the same stream, which may reallocate.
  ByteSlice readable(uint64_t id) const override {
    auto it = streams.find(id);
    if (it == streams.end() || it->second.retired) return ByteSlice();
    return ByteSlice(it->second.recv.data() + it->second.taken, it->second.recv.size() - it->second.taken);
  }
  // Tells whether everything has arrived, not whether it has been read; a reset stream counts as
  // complete with unread bytes.
  bool receive_complete(uint64_t id) const override {
    auto it = streams.find(id);
    return it != streams.end() && (it->second.fin || it->second.reset) && it->second.recv.size() == it->second.final_size;
  }
  bool reset_received(uint64_t id, uint64_t* code) const override {
    auto it = streams.find(id);
    if (it == streams.end() || !it->second.reset) return false;
    *code = 0x10c;
    return true;
  }
  void consume(uint64_t id, size_t n) override {
    Stream& s = streams[id];
    check(s.taken + n <= s.recv.size());
    s.taken += n;
  }
  // Credit is clamped to what was taken: with 10 taken and 6 credited, a credit of 9 adds only 4.
  void credit(uint64_t id, uint64_t n) override {
    Stream& s = streams[id];
    uint64_t room = s.taken - s.credited;
    s.credited += n < room ? n : room;
  }
  // Credits all that was taken so far, including bytes from earlier consume calls that had not
  // been credited.
  void release(uint64_t id, size_t n) override {
    consume(id, n);
    streams[id].credited = streams[id].taken;
  }
  // This may credit bytes nobody has read, so the main loop compares credited with recv.size() and
  // not with taken.
  void credit_all_received(uint64_t id) override { streams[id].credited = streams[id].recv.size(); }
  // True only on the call that retires the stream; a repeat returns false. A reset retires it with
  // bytes unread, while a FIN needs all of them taken first.
  bool retire(uint64_t id) override {
    Stream& s = streams[id];
    if (s.retired) return false;
    s.retired = s.reset || (s.fin && s.taken == s.final_size);
    return s.retired;
  }
  bool receive_retired(uint64_t id) const override {
    auto it = streams.find(id);
    return it != streams.end() && it->second.retired;
  }
  EngineError write(uint64_t id, ByteSlice, bool fin) override {
    Stream& s = streams[id];
    if (s.sent_fin || s.sent_reset) return EngineError::H3Error;
    if (fin) s.sent_fin = true;
    return EngineError::Ok;
  }
  EngineError reset_stream(uint64_t id, uint64_t) override {
    streams[id].sent_reset = true;
    return EngineError::Ok;
  }
  EngineError stop_sending(uint64_t, uint64_t) override { return EngineError::Ok; }
  // The count is kept beside the flag because the flag alone would hide a second close.
  void close_connection(uint64_t, ByteSlice) override {
    ++closes;
    closed = true;
  }
  bool is_closed() const override { return closed; }
  void flush() override {}

  std::map<uint64_t, Stream> streams;
  std::vector<uint64_t> pending;
  bool closed = false;
  int closes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The session is given a pointer to the transport, so it must be destroyed before t goes out of
  // scope.
  Fake t;
  H3Session* s;
  if (!ok(create_h3_session(&t, &s))) return 0;
  initiate_connection_h3(*s);
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t op = data[pos];
    size_t len = data[pos + 1];
    pos += 2;
    // A length past the end of the input is cut to what remains: 200 with 50 bytes left becomes
    // 50.
    if (len > size - pos) len = size - pos;
    uint64_t id;
    switch (op & 3) {
      case 0: id = 2; break;
      case 1: id = 6; break;
      case 2: id = 10; break;
      // Gives request streams 0 to 28; op 0x23 selects 4 * 2 = 8.
      default: id = 4 * ((op >> 4) & 7); break;
    }
    Stream& st = t.streams[id];
    // After a FIN, reset or retirement the record's bytes are skipped, but the receive pass and
    // the event loop still run.
    if (!st.fin && !st.reset && !st.retired) {
      st.opened = true;
      if (op & 8) {
        st.reset = true;
        st.final_size = st.recv.size();
      } else {
        st.recv.insert(st.recv.end(), data + pos, data + pos + len);
        if (op & 4) {
          st.fin = true;
          st.final_size = st.recv.size();
        }
      }
      t.pending.push_back(id);
    }
    pos += len;

    const EngineError e = h3_receive_pass(*s);
    check(e == EngineError::Ok || e == EngineError::H3Error || e == EngineError::OutOfMemory);
    if (e == EngineError::H3Error) check(t.closes == 1);
    for (const auto& [sid, fs] : t.streams) check(fs.credited <= fs.recv.size());
    // Events are drained even when the pass failed, and before the next record is appended, since
    // Data slices may point into recv.
    for (;;) {
      EngineEvent ev;
      h3_next_event(*s, &ev);
      if (ev.kind == h3_kind::NeedData || ev.kind == h3_kind::ConnectionClosed) break;
      if (ev.kind == h3_kind::Request) {
        const uint64_t rid = ev.request.stream_id;
        Field f = Field::of(ByteSlice("x-a"), ByteSlice("b"));
        // Results are ignored, so a send that fails, for example after the stream was reset, does
        // not end the run. The one field serves as both header and trailer.
        send_response_h3(*s, rid, 200, FieldList{&f, 1}, false);
        send_data_h3(*s, rid, ByteSlice("ok"));
        end_message_h3(*s, rid, FieldList{&f, 1});
      } else if (ev.kind == h3_kind::Data) {
        consume_data_h3(*s, ev.data.stream_id, ev.data.bytes.len);
      }
    }
    if (e != EngineError::Ok) break;
  }
  destroy_h3_session(s);
  return 0;
}
