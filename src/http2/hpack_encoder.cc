#include "http2/hpack_encoder.h"

#include "http2/hpack_integer.h"
#include "http2/hpack_static_table.h"

namespace vask {

EngineError hpack_write_string(ByteBuffer& out, ByteSlice s) {
  EngineError e = write_prefixed_int(out, s.len, 7, 0);
  if (!ok(e)) return e;
  return out.append(s);
}

EngineError hpack_encode_field(ByteBuffer& out, const Field& f) {
  size_t index = hpack_static_name_index(f.name_slice());
  EngineError e;
  if (index != 0) {
    e = write_prefixed_int(out, index, 4, 0);
  } else {
    e = out.append_byte(0x00);
    if (ok(e)) e = hpack_write_string(out, f.name_slice());
  }
  if (!ok(e)) return e;
  return hpack_write_string(out, f.value_slice());
}

}  // namespace vask
