// Test helpers for the HTTP/2 receive engine: a frame builder, HPACK blocks
// from the stateless encoder, a driver that pulls every event, and a
// parser of the engine's output.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_buffer.h"
#include "http2/flow_control.h"
#include "http2/frame.h"
#include "http2/h2_engine.h"
#include "http2/hpack_encoder.h"
#include "http2/preface.h"
#include "http2/receive_engine.h"

namespace vask::h2test {

using Bytes = std::string;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Most significant byte first, as HTTP/2 integers are sent: 1000 becomes 00 00 03 e8.
inline Bytes u32(uint32_t v) {
  return Bytes{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// Writes the 9-byte frame header (24-bit length, type, flags, 32-bit stream id) and then the
// payload. A 5-byte payload gives the length 00 00 05. Nothing is checked, so tests can build
// frames that break the protocol, but a payload of 2^24 bytes or more would get a truncated
// length.
inline Bytes frame(uint8_t type, uint8_t flags, uint32_t sid, const Bytes& payload) {
  Bytes out;
  size_t n = payload.size();
  out += char(n >> 16);
  out += char(n >> 8);
  out += char(n);
  out += char(type);
  out += char(flags);
  out += u32(sid);
  return out + payload;
}

// Encodes the fields in the order given, including names a peer must refuse, such as upper-case
// ones. The encoder keeps no state, so blocks can be joined with raw HPACK bytes or sent on
// different connections.
inline Bytes hpack_block(const Headers& hs) {
  ByteBuffer buf;
  for (auto& [n, v] : hs) {
    Field f = Field::of(ByteSlice(n), ByteSlice(v));
    // A helper returning bytes has no way to fail a test, so a field that cannot be encoded ends
    // the process.
    if (!ok(hpack_encode_field(buf, f))) std::abort();
  }
  return Bytes(reinterpret_cast<const char*>(buf.data()), buf.size());
}

// Each pair takes 6 bytes: a 16-bit identifier and a 32-bit value. With no pairs the payload is
// empty, which is a valid SETTINGS frame.
inline Bytes settings_frame(std::vector<std::pair<uint16_t, uint32_t>> pairs = {}) {
  Bytes p;
  for (auto [id, v] : pairs) p += Bytes{char(id >> 8), char(id)} + u32(v);
  return frame(kH2Settings, 0, 0, p);
}
// With end_headers false the header block stays open, and the protocol then expects CONTINUATION
// frames to finish it.
inline Bytes headers_frame(uint32_t sid, const Headers& hs, bool end_stream, bool end_headers = true) {
  return frame(kH2Headers, uint8_t((end_stream ? kH2FlagEndStream : 0) | (end_headers ? kH2FlagEndHeaders : 0)), sid,
               hpack_block(hs));
}
inline Bytes data_frame(uint32_t sid, const Bytes& d, bool end_stream) {
  return frame(kH2Data, end_stream ? kH2FlagEndStream : 0, sid, d);
}
inline Bytes rst_frame(uint32_t sid, uint32_t code) { return frame(kH2RstStream, 0, sid, u32(code)); }
inline Bytes window_update_frame(uint32_t sid, uint32_t inc) { return frame(kH2WindowUpdate, 0, sid, u32(inc)); }
// A PING payload is 8 bytes by the protocol. The length of data8 is not checked here.
inline Bytes ping_frame(bool ack, const Bytes& data8 = "12345678") { return frame(kH2Ping, ack ? kH2FlagAck : 0, 0, data8); }
// The fixed 5-byte payload holds a 4-byte dependency and a 1-byte weight.
inline Bytes priority_frame(uint32_t sid) { return frame(kH2Priority, 0, sid, Bytes(5, '\0')); }

// These heads hold pseudo-headers only, so a test can append regular fields and still keep the
// required order.
inline const Headers kGet = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}};
inline const Headers kPost = {{":method", "POST"}, {":scheme", "https"}, {":path", "/up"}, {":authority", "a"}};
inline const Headers kOk = {{":status", "200"}};

// A flattened event, copied out of the engine's buffers.
struct Ev {
  uint8_t kind = 0;
  uint32_t stream = 0;
  // A Ping stores its ack flag here too.
  uint64_t code = 0;  // RstStream / GoAway error code, WindowUpdate increment, status
  // A Request stores its target here.
  Bytes bytes;        // Data payload, GoAway debug, Ping data
  // Holds the trailers for EndOfMessage, and for Settings one entry per pair.
  Headers fields;
  // Set from Request events only; it stays false for the other kinds, even when END_STREAM was on
  // the frame.
  bool end_stream = false;
  bool operator==(const Ev& o) const {
    return kind == o.kind && stream == o.stream && code == o.code && bytes == o.bytes && fields == o.fields &&
           end_stream == o.end_stream;
  }
};

inline Headers copy_fields(FieldList fl) {
  Headers out;
  for (const Field& f : fl) out.emplace_back(Bytes(f.name_slice().view()), Bytes(f.value_slice().view()));
  return out;
}

// Reads only the payload that belongs to the event's kind and copies it, so the result can be kept
// while further events are pulled. A kind without a case comes back with just its kind set.
inline Ev flatten(const EngineEvent& ev) {
  Ev out;
  out.kind = ev.kind;
  switch (ev.kind) {
    case h2_kind::Request:
      out.stream = uint32_t(ev.request.stream_id);
      out.fields = copy_fields(ev.request.fields);
      out.bytes = Bytes(ev.request.target.view());
      out.end_stream = ev.request.end_stream;
      break;
    case h2_kind::Response:
      out.stream = uint32_t(ev.response.stream_id);
      out.code = ev.response.status;
      out.fields = copy_fields(ev.response.fields);
      break;
    case h2_kind::Data:
      out.stream = uint32_t(ev.data.stream_id);
      out.bytes = Bytes(ev.data.bytes.view());
      break;
    case h2_kind::EndOfMessage:
      out.stream = uint32_t(ev.end_of_message.stream_id);
      out.fields = copy_fields(ev.end_of_message.trailers);
      break;
    case h2_kind::RstStream:
      out.stream = uint32_t(ev.rst_stream.stream_id);
      out.code = ev.rst_stream.error_code;
      break;
    case h2_kind::GoAway:
      // For GoAway this is the last stream id named by the peer, not a stream the event belongs
      // to.
      out.stream = uint32_t(ev.goaway.last_stream_id);
      out.code = ev.goaway.error_code;
      out.bytes = Bytes(ev.goaway.debug.view());
      break;
    case h2_kind::Settings:
      // Both numbers become decimal text so that they fit the header list: identifier 4 with value
      // 1000 is stored as "4" and "1000".
      for (size_t i = 0; i < ev.settings.count; ++i)
        out.fields.emplace_back(std::to_string(ev.settings.pairs[i].identifier),
                                std::to_string(ev.settings.pairs[i].value));
      break;
    case h2_kind::Ping:
      out.code = ev.ping.ack;
      out.bytes = Bytes(reinterpret_cast<const char*>(ev.ping.data), 8);
      break;
    case h2_kind::WindowUpdate:
      out.stream = ev.window_update.stream_id;
      out.code = ev.window_update.increment;
      break;
  }
  return out;
}

struct OutFrame {
  uint8_t type, flags;
  uint32_t stream;
  Bytes payload;
};

// The frames of a server's output, or a client's after its 24-byte preface.
inline std::vector<OutFrame> parse_output(const Bytes& out, bool client) {
  std::vector<OutFrame> frames;
  // The preface is skipped only when it is really there, so client output taken later, which
  // starts directly with a frame, is parsed from offset 0.
  size_t off = client && out.compare(0, 24, kH2ClientPreface) == 0 ? 24 : 0;
  // Fewer than 9 trailing bytes are ignored. If a payload is cut short, substr returns what is
  // left, off moves past the end and the loop stops.
  while (off + 9 <= out.size()) {
    auto p = reinterpret_cast<const uint8_t*>(out.data() + off);
    H2FrameHeader h = parse_h2_frame_header(p);
    frames.push_back({h.type, h.flags, h.stream_id, out.substr(off + 9, h.length)});
    off += 9 + h.length;
  }
  return frames;
}

// One connection under test, pulling events until NEED_DATA or an error.
struct Conn {
  // The engine is owned by this object and destroyed with it, hence the deleted copy constructor.
  explicit Conn(bool is_client) : e(create_h2_engine(is_client)), w(is_client), client(is_client) {}
  ~Conn() { destroy_h2_engine(e); }
  Conn(const Conn&) = delete;

  H2Engine* e;
  H2Writer w;
  // Lives outside the engine and is passed by address to both the receive call and the event call,
  // so they agree on whether the opening was written.
  uint8_t preface_sent = 0;
  bool client;
  // Nothing here sets this back to Ok, so a check after several feeds still sees an earlier
  // failure.
  EngineError error = EngineError::Ok;
  H2Raise raise = H2Raise::None;

  // Only hands the bytes over; the events they cause come out through pull().
  EngineError feed(const Bytes& b) {
    return receive_h2_data(*e, w, &preface_sent, ByteSlice(b.data(), b.size()));
  }
  // All events up to NEED_DATA (not included) or the first error.
  std::vector<Ev> pull(size_t max = 1u << 20) {
    std::vector<Ev> evs;
    // The limit keeps a test from looping forever should NeedData never come.
    for (size_t i = 0; i < max; ++i) {
      H2EventResult r = next_h2_event(*e, w, &preface_sent);
      if (!ok(r.error)) {
        error = r.error;
        raise = r.raise;
        break;
      }
      if (r.event.kind == h2_kind::NeedData) break;
      evs.push_back(flatten(r.event));
    }
    return evs;
  }
  std::vector<Ev> feed_pull(const Bytes& b) {
    // When the bytes themselves are refused, no event is pulled and raise keeps its former value.
    EngineError err = feed(b);
    if (!ok(err)) {
      error = err;
      return {};
    }
    return pull();
  }
  Bytes take_output() {
    Bytes out(reinterpret_cast<const char*>(w.out.data()), w.out.size());
    // Cleared after the copy, so the next call returns only what was written since.
    w.out.clear();
    return out;
  }
  std::vector<OutFrame> take_frames() { return parse_output(take_output(), client); }
};

// The opening a peer sends: a client's preface and SETTINGS, or a
// server's SETTINGS.
inline Bytes peer_opening(bool engine_is_client) {
  // The argument is the role of the engine under test, so the opening built is that of the
  // opposite role.
  return engine_is_client ? settings_frame() : Bytes(kH2ClientPreface) + settings_frame();
}

// A connection past the SETTINGS exchange, with its output drained.
struct OpenConn : Conn {
  explicit OpenConn(bool is_client) : Conn(is_client) {
    // The peer's opening is processed first and the output it causes is then dropped, so a test
    // sees only frames from its own steps.
    feed_pull(peer_opening(is_client));
    take_output();
  }
};

inline std::vector<uint8_t> kinds(const std::vector<Ev>& evs) {
  std::vector<uint8_t> k;
  for (auto& e : evs) k.push_back(e.kind);
  return k;
}

inline int count_frames(const std::vector<OutFrame>& fs, uint8_t type) {
  int n = 0;
  for (auto& f : fs) n += f.type == type;
  return n;
}

}  // namespace vask::h2test
