// Header blocks decoded in sequence on one decoder, so dynamic-table state
// carries from block to block. Each block is also taken as one Huffman
// string: the measuring, bounded and one-pass decodes must agree. Input: a byte choosing the table ceiling,
// then blocks, each preceded by a 2-byte big-endian length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http2/hpack_decoder.h"
#include "http2/huffman.h"

using namespace vask;

static void check(bool cond) {
  if (!cond) std::abort();
}

static void check_huffman(ByteSlice s) {
  HuffmanResult measured = huffman_decode(s, nullptr, 0);
  size_t room = huffman_max_decoded_length(s.len) + 1;
  uint8_t* wide = static_cast<uint8_t*>(std::malloc(room));
  HuffmanResult one_pass = huffman_decode(s, wide, room);
  check(measured.error == one_pass.error);
  check(measured.error == EngineError::Ok || measured.error == EngineError::InvalidPadding);
  if (ok(measured.error)) {
    check(measured.length == one_pass.length && measured.length < room);
    uint8_t* exact = static_cast<uint8_t*>(std::malloc(measured.length ? measured.length : 1));
    HuffmanResult bounded = huffman_decode(s, exact, measured.length);
    check(ok(bounded.error) && bounded.length == measured.length);
    check(measured.length == 0 || std::memcmp(exact, wide, measured.length) == 0);
    if (measured.length > 0) check(huffman_decode(s, exact, measured.length - 1).error == EngineError::TooLong);
    std::free(exact);
  }
  std::free(wide);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint64_t ceiling = (data[0] & 1) ? 256 : 4096;
  HpackDecoder d(ceiling);
  size_t pos = 1;
  while (pos < size) {
    size_t len = 0;
    if (size - pos >= 2) {
      len = size_t(data[pos]) << 8 | data[pos + 1];
      pos += 2;
    } else {
      pos = size;
    }
    if (len > size - pos) len = size - pos;
    // A copy of exactly the block's length, so reads past it are caught.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(len ? len : 1));
    if (len) std::memcpy(block, data + pos, len);
    pos += len;
    check_huffman(ByteSlice(block, len));
    EngineError e = hpack_decode_block(d, ByteSlice(block, len));
    std::free(block);
    check(e == EngineError::Ok || e == EngineError::CompressionError || e == EngineError::MessageTooLong);
    check(d.table.size() <= d.table.max_size() && d.table.max_size() <= ceiling);
    if (!ok(e)) break;  // the connection would be failed: the table is not used again
    uint64_t list = 0;
    for (const Field& f : hpack_decoded_fields(d)) {
      list += f.name_len + f.value_len + 32;
      // Touch every byte so a dangling slice shows up under the sanitizer.
      uint8_t acc = 0;
      for (size_t i = 0; i < f.name_len; ++i) acc ^= f.name[i];
      for (size_t i = 0; i < f.value_len; ++i) acc ^= f.value[i];
      volatile uint8_t sink = acc;
      (void)sink;
    }
    check(list <= d.max_list_size);
  }
  return 0;
}
