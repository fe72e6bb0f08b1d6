/*
 * Parses one frame per call from the front of a payload, without copying. decode_frame reads the
 * type, pulls that type's fields in wire order through a FieldReader and returns slices into the
 * input. The reader latches its first error, so a run of reads needs a single check, made before a
 * value is judged. The returned length tells the caller where the next frame starts. ACK pairs are
 * only measured here; read_ack_range decodes them later from the saved slice.
 */
#include "quic/frame.h"

#include <cstring>

namespace vask::quic {
namespace {

// Reads integers in order, remembering the first failure so a decoder can
// read every field and check once.
struct FieldReader {
  Reader r;
  EngineError error = EngineError::Ok;

  explicit FieldReader(ByteSlice in) : r(in) {}
  uint64_t varint() {
    // Once an error is latched the reader stops moving and later reads yield 0 or an empty slice,
    // so a decoder may carry on to its check without acting on stray bytes.
    uint64_t v = 0;
    if (ok(error)) error = read_varint(r, &v);
    return v;
  }
  ByteSlice bytes(uint64_t n) {
    ByteSlice s;
    if (ok(error)) error = read_frame_bytes(r, n, &s);
    return s;
  }
  uint8_t byte() {
    if (!ok(error)) return 0;
    if (r.at_end()) {
      error = EngineError::Truncated;
      return 0;
    }
    return r.data.ptr[r.pos++];
  }
};

// Leaves f as a default frame carrying only the error.
void fail(QuicFrame& f, EngineError e) {
  // Resetting drops fields already filled in, such as a stream_id read before the truncated one,
  // and leaves length at 0.
  f = QuicFrame{};
  f.error = e;
}

}  // namespace

QuicFrame decode_frame(ByteSlice input) {
  // Every path returns this one frame, so it is built in place: the record
  // is large and decoded for every frame of every packet.
  QuicFrame f;
  FieldReader in(input);
  uint64_t type = in.varint();
  if (!ok(in.error)) {
    fail(f, in.error);
    return f;
  }

  if (type == 0x00) {
    f.kind = FrameKind::Padding;
    // A padded datagram holds a thousand zeros or more: eight at a time.
    size_t pos = in.r.pos;
    // Steps over whole zero words; memcpy permits unaligned positions. A word with a nonzero byte
    // leaves pos at its start and the byte loop finds the exact end. With 20 zeros, pos goes 1, 9,
    // 17, then byte by byte to 20.
    for (uint64_t word; pos + 8 <= input.len; pos += 8) {
      std::memcpy(&word, input.ptr + pos, 8);
      if (word != 0) break;
    }
    while (pos < input.len && input.ptr[pos] == 0) ++pos;
    f.length = pos;
    return f;
  }
  if (type >= 0x08 && type <= 0x0f) {
    f.kind = FrameKind::Stream;
    f.stream_id = in.varint();
    // The low type bits select the layout: 0x04 offset present, 0x02 length present, 0x01 fin.
    // Type 0x0e thus carries offset and length but no fin.
    if (type & 0x04) f.offset = in.varint();
    uint64_t len = (type & 0x02) ? in.varint() : 0;
    if (!ok(in.error)) {
      fail(f, in.error);
      return f;
    }
    // Taken only after the other fields are consumed, so the remainder is exactly the data.
    if (!(type & 0x02)) len = in.r.remaining();
    f.data = in.bytes(len);
    if (!ok(in.error)) {
      fail(f, in.error);
      return f;
    }
    f.fin = (type & 0x01) != 0;
    // Comparing against the room left avoids computing offset + len. At offset 2^62-1 that room is
    // 0, so even one byte is refused.
    if (f.offset > kVarintMax || len > kVarintMax - f.offset) {
      fail(f, EngineError::FrameEncodingError);
      return f;
    }
    f.length = in.r.pos;
    return f;
  }

  switch (type) {
    case 0x01:
      f.kind = FrameKind::Ping;
      break;
    case 0x02:
    case 0x03: {
      f.kind = FrameKind::Ack;
      f.largest_acknowledged = in.varint();
      f.ack_delay = in.varint();
      f.ack_range_count = in.varint();
      f.first_ack_range = in.varint();
      if (!ok(in.error)) {
        fail(f, in.error);
        return f;
      }
      size_t start = in.r.pos;
      // Each pair is at least two bytes: a count beyond that cannot fit, and
      // stepping over it one pair at a time would only waste work.
      if (f.ack_range_count > in.r.remaining() / 2) {
        fail(f, EngineError::Truncated);
        return f;
      }
      // The pairs are walked just to find where they end, since the ECN counts of type 0x03 follow
      // them directly.
      for (uint64_t i = 0; i < f.ack_range_count && ok(in.error); ++i) {
        in.varint();
        in.varint();
      }
      if (!ok(in.error)) {
        fail(f, in.error);
        return f;
      }
      f.ack_ranges = input.sub(start, in.r.pos - start);
      if (type == 0x03) {
        f.ecn_present = true;
        f.ect0 = in.varint();
        f.ect1 = in.varint();
        f.ecn_ce = in.varint();
      }
      break;
    }
    case 0x04:
      f.kind = FrameKind::ResetStream;
      f.stream_id = in.varint();
      f.error_code = in.varint();
      f.final_size = in.varint();
      break;
    case 0x05:
      f.kind = FrameKind::StopSending;
      f.stream_id = in.varint();
      f.error_code = in.varint();
      break;
    case 0x06: {
      f.kind = FrameKind::Crypto;
      f.offset = in.varint();
      uint64_t len = in.varint();
      f.data = in.bytes(len);
      if (!ok(in.error)) {
        fail(f, in.error);
        return f;
      }
      if (len > kVarintMax - f.offset) {
        fail(f, EngineError::FrameEncodingError);
        return f;
      }
      break;
    }
    case 0x07: {
      f.kind = FrameKind::NewToken;
      uint64_t len = in.varint();
      f.token = in.bytes(len);
      if (!ok(in.error)) {
        fail(f, in.error);
        return f;
      }
      if (len == 0) {
        fail(f, EngineError::FrameEncodingError);
        return f;
      }
      break;
    }
    case 0x10:
      f.kind = FrameKind::MaxData;
      f.maximum = in.varint();
      break;
    case 0x11:
      f.kind = FrameKind::MaxStreamData;
      f.stream_id = in.varint();
      f.maximum = in.varint();
      break;
    case 0x12:
    case 0x13:
      f.kind = FrameKind::MaxStreams;
      f.maximum = in.varint();
      f.bidirectional = type == 0x12;
      break;
    case 0x14:
      f.kind = FrameKind::DataBlocked;
      f.maximum = in.varint();
      break;
    case 0x15:
      f.kind = FrameKind::StreamDataBlocked;
      f.stream_id = in.varint();
      f.maximum = in.varint();
      break;
    case 0x16:
    case 0x17:
      f.kind = FrameKind::StreamsBlocked;
      f.maximum = in.varint();
      f.bidirectional = type == 0x16;
      break;
    case 0x18: {
      f.kind = FrameKind::NewConnectionId;
      f.sequence_number = in.varint();
      f.retire_prior_to = in.varint();
      // This length is a plain byte, not a varint. It is checked before the ID is sliced, so a bad
      // length is reported as an encoding error even if the input is also too short.
      uint8_t len = in.byte();
      if (!ok(in.error)) {
        fail(f, in.error);
        return f;
      }
      if (f.retire_prior_to > f.sequence_number || len == 0 || len > kMaxConnectionIdLength) {
        fail(f, EngineError::FrameEncodingError);
        return f;
      }
      f.connection_id = in.bytes(len);
      f.stateless_reset_token = in.bytes(kStatelessResetTokenLength);
      break;
    }
    case 0x19:
      f.kind = FrameKind::RetireConnectionId;
      f.sequence_number = in.varint();
      break;
    case 0x1a:
    case 0x1b:
      f.kind = type == 0x1a ? FrameKind::PathChallenge : FrameKind::PathResponse;
      f.path_data = in.bytes(8);
      break;
    case 0x1c:
    case 0x1d: {
      f.kind = FrameKind::ConnectionClose;
      f.is_application = type == 0x1d;
      f.error_code = in.varint();
      // Only the transport form has this field on the wire; reading it for 0x1d would swallow the
      // reason length.
      if (!f.is_application) f.frame_type = in.varint();
      uint64_t len = in.varint();
      f.reason = in.bytes(len);
      break;
    }
    case 0x1e:
      f.kind = FrameKind::HandshakeDone;
      break;
    default:
      fail(f, EngineError::FrameEncodingError);
      return f;
  }
  // Common check for the cases that leave the switch with reads still unchecked, including the ECN
  // counts and the reset token.
  if (!ok(in.error)) {
    fail(f, in.error);
    return f;
  }
  f.length = in.r.pos;
  return f;
}

bool read_ack_range(Reader& r, uint64_t* gap, uint64_t* range_length) {
  // Works on a copy so that r moves past a whole pair or not at all. On false, the outputs must
  // not be used, as the gap may have been read before the range length failed.
  Reader probe = r;
  if (!ok(read_varint(probe, gap)) || !ok(read_varint(probe, range_length))) return false;
  r = probe;
  return true;
}

}  // namespace vask::quic
