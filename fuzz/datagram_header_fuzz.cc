// Reads the first header of a datagram; every slice it reports must lie in
// the datagram, and a refused header is never half-filled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quic/stateless_packets.h"

using namespace vask;
using namespace vask::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DatagramHeaderInfo h;
  EngineError e = parse_datagram_header(ByteSlice(data, size), &h);
  if (!ok(e)) {
    if (h.long_header || h.dcid.len || h.token.len) std::abort();
    return 0;
  }
  for (ByteSlice s : {h.dcid, h.scid, h.token})
    if (s.len && (s.ptr < data || s.ptr + s.len > data + size)) std::abort();
  if (h.dcid.len > 20 || h.scid.len > 20) std::abort();
  if (!h.long_header && (h.dcid.len || h.scid.len || h.version || h.v1_initial)) std::abort();
  if (h.v1_initial && h.version != 1) std::abort();
  return 0;
}
