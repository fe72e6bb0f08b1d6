/*
 * Serializes single frames onto the end of a caller's buffer, in the field order decode_frame
 * reads. Nearly all writers chain their fields through a FrameBuilder, which latches the first
 * error and, in done, removes a partly written frame, so earlier frames in the buffer survive a
 * failure. write_stream_frame_header instead fills a raw array, which lets a caller place the
 * header apart from the data.
 */
#include "quic/frame_writer.h"

#include "common/invariant.h"
#include "quic/varint.h"

namespace vask::quic {
namespace {

// Appends integers and bytes, remembering the first failure; on failure the
// buffer is cut back to where the frame started.
class FrameBuilder {
 public:
  // Records the size at the start as the rollback point, so nothing else may append to or shorten
  // the buffer until done has run.
  explicit FrameBuilder(ByteBuffer& out) : out_(out), start_(out.size()) {}
  FrameBuilder& v(uint64_t x) {
    if (ok(error_)) error_ = append_varint(out_, x);
    return *this;
  }
  FrameBuilder& byte(uint8_t b) {
    if (ok(error_)) error_ = out_.append_byte(b);
    return *this;
  }
  FrameBuilder& bytes(ByteSlice s) {
    // An empty slice is skipped, so a frame with no data or no reason ends after its length field.
    if (ok(error_) && s.len) error_ = out_.append(s);
    return *this;
  }
  // Has to end every chain: without it an error goes unnoticed and the partial frame stays in the
  // buffer.
  EngineError done() {
    if (!ok(error_)) out_.truncate(start_);
    return error_;
  }

 private:
  ByteBuffer& out_;
  size_t start_;
  EngineError error_ = EngineError::Ok;
};

}  // namespace

EngineError write_ping(ByteBuffer& out) { return FrameBuilder(out).v(0x01).done(); }
EngineError write_handshake_done(ByteBuffer& out) { return FrameBuilder(out).v(0x1e).done(); }

EngineError write_ack(ByteBuffer& out, uint64_t largest, uint64_t ack_delay, uint64_t first_range,
                      const AckRangePair* pairs, size_t pair_count) {
  FrameBuilder b(out);
  // The pair count precedes the first range on the wire although the pairs follow it. Type 0x02 is
  // the form without ECN counts.
  b.v(0x02).v(largest).v(ack_delay).v(pair_count).v(first_range);
  for (size_t i = 0; i < pair_count; ++i) b.v(pairs[i].gap).v(pairs[i].length);
  return b.done();
}

EngineError write_reset_stream(ByteBuffer& out, uint64_t stream_id, uint64_t error_code, uint64_t final_size) {
  return FrameBuilder(out).v(0x04).v(stream_id).v(error_code).v(final_size).done();
}

EngineError write_stop_sending(ByteBuffer& out, uint64_t stream_id, uint64_t error_code) {
  return FrameBuilder(out).v(0x05).v(stream_id).v(error_code).done();
}

EngineError write_crypto_frame(ByteBuffer& out, uint64_t offset, ByteSlice data) {
  // Checked before anything is written. Testing offset first keeps the subtraction from wrapping.
  if (offset > kVarintMax || data.len > kVarintMax - offset) return EngineError::TooLarge;
  return FrameBuilder(out).v(0x06).v(offset).v(data.len).bytes(data).done();
}

EngineError write_new_token(ByteBuffer& out, ByteSlice token) {
  // An empty token is refused because decode_frame rejects such a frame.
  if (token.empty()) return EngineError::Malformed;
  return FrameBuilder(out).v(0x07).v(token.len).bytes(token).done();
}

// The array must hold the type byte and up to three varints of 8 bytes each, 25 bytes in total. On
// TooLarge neither out nor *n is written.
EngineError write_stream_frame_header(uint8_t* out, uint64_t stream_id, uint64_t offset, uint64_t length, bool fin,
                                      size_t* n) {
  if (stream_id > kVarintMax || offset > kVarintMax || length > kVarintMax - offset) return EngineError::TooLarge;
  size_t pos = 0;
  // The length bit is always set, so other frames may follow; the offset is left out when 0.
  // Stream 4, offset 0, 5 bytes with fin gives 0x0b, 0x04, 0x05 and n = 3, while a nonzero offset
  // without fin gives type 0x0e.
  out[pos++] = uint8_t(0x08 | 0x02 | (offset ? 0x04 : 0) | (fin ? 0x01 : 0));
  pos += write_varint(out + pos, stream_id);
  if (offset) pos += write_varint(out + pos, offset);
  pos += write_varint(out + pos, length);
  *n = pos;
  return EngineError::Ok;
}

EngineError write_stream_frame(ByteBuffer& out, uint64_t stream_id, uint64_t offset, ByteSlice data, bool fin) {
  uint8_t header[kMaxStreamFrameHeader];
  size_t n = 0;
  EngineError e = write_stream_frame_header(header, stream_id, offset, data.len, fin, &n);
  if (!ok(e)) return e;
  // Header and data go through one builder, so a failed data append also takes back the header.
  return FrameBuilder(out).bytes(ByteSlice(header, n)).bytes(data).done();
}

EngineError write_max_data(ByteBuffer& out, uint64_t maximum) { return FrameBuilder(out).v(0x10).v(maximum).done(); }

EngineError write_max_stream_data(ByteBuffer& out, uint64_t stream_id, uint64_t maximum) {
  return FrameBuilder(out).v(0x11).v(stream_id).v(maximum).done();
}

EngineError write_max_streams(ByteBuffer& out, bool bidirectional, uint64_t maximum) {
  // In the paired types the even one is bidirectional, matching the decoder's test for 0x12;
  // STREAMS_BLOCKED follows the same pattern with 0x16.
  return FrameBuilder(out).v(bidirectional ? 0x12 : 0x13).v(maximum).done();
}

EngineError write_data_blocked(ByteBuffer& out, uint64_t limit) { return FrameBuilder(out).v(0x14).v(limit).done(); }

EngineError write_stream_data_blocked(ByteBuffer& out, uint64_t stream_id, uint64_t limit) {
  return FrameBuilder(out).v(0x15).v(stream_id).v(limit).done();
}

EngineError write_streams_blocked(ByteBuffer& out, bool bidirectional, uint64_t limit) {
  return FrameBuilder(out).v(bidirectional ? 0x16 : 0x17).v(limit).done();
}

EngineError write_new_connection_id(ByteBuffer& out, uint64_t sequence, uint64_t retire_prior_to,
                                    ByteSlice connection_id, const uint8_t reset_token[16]) {
  // The length goes out as a single byte, which the cast would truncate from 256 on. Keeping it
  // within the 1 to 20 that decode_frame accepts is up to the caller.
  VASK_INVARIANT(connection_id.len < 256);
  return FrameBuilder(out)
      .v(0x18)
      .v(sequence)
      .v(retire_prior_to)
      .byte(uint8_t(connection_id.len))
      .bytes(connection_id)
      .bytes(ByteSlice(reset_token, 16))
      .done();
}

EngineError write_retire_connection_id(ByteBuffer& out, uint64_t sequence) {
  return FrameBuilder(out).v(0x19).v(sequence).done();
}

EngineError write_path_challenge(ByteBuffer& out, const uint8_t data[8]) {
  // The 8 bytes go out without a length prefix, since the size is fixed; write_path_response does
  // the same.
  return FrameBuilder(out).v(0x1a).bytes(ByteSlice(data, 8)).done();
}

EngineError write_path_response(ByteBuffer& out, const uint8_t data[8]) {
  return FrameBuilder(out).v(0x1b).bytes(ByteSlice(data, 8)).done();
}

EngineError write_connection_close(ByteBuffer& out, bool is_application, uint64_t error_code, uint64_t frame_type,
                                   ByteSlice reason) {
  FrameBuilder b(out);
  b.v(is_application ? 0x1d : 0x1c).v(error_code);
  // The application form has no frame type field, so the argument is ignored there.
  if (!is_application) b.v(frame_type);
  return b.v(reason.len).bytes(reason).done();
}

}  // namespace vask::quic
