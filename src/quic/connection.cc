#include "quic/connection.h"

#include "quic/paths.h"
#include "quic/streams.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vask::quic {

EngineError OwnedBytes::assign(ByteSlice s) {
  ByteBuffer copy;
  EngineError e = copy.append(s);
  if (!ok(e)) return e;
  bytes = std::move(copy);
  present = true;
  return EngineError::Ok;
}

QuicConnection* create_quic_connection() {
  return static_cast<QuicConnection*>(std::malloc(sizeof(QuicConnection)));
}

EngineError quic_connection_init(QuicConnection* c, bool is_client, ByteSlice cid) {
  InitialKeys keys;
  EngineError e = derive_initial_keys(cid, &keys);
  if (!ok(e)) return e;
  OwnedBytes copies[3];
  for (OwnedBytes& b : copies)
    if (!ok(e = b.assign(cid))) return e;
  void* streams = std::malloc(sizeof(StreamTable));
  void* paths = std::malloc(sizeof(PathState));
  if (!streams || !paths) {
    std::free(streams);
    std::free(paths);
    return EngineError::OutOfMemory;
  }

  QuicConnection* r = new (c) QuicConnection();
  r->streams = new (streams) StreamTable();
  r->paths = new (paths) PathState();
  r->original_destination_cid = std::move(copies[0]);
  r->local_initial_cid = std::move(copies[1]);
  r->destination_cid = std::move(copies[2]);
  r->is_client = is_client;

  TransportParameters& lp = r->local_params;
  lp.initial_max_data = kInitialFlowWindow;
  lp.initial_max_stream_data_bidi_local = kInitialFlowWindow;
  lp.initial_max_stream_data_bidi_remote = kInitialFlowWindow;
  lp.initial_max_stream_data_uni = kInitialFlowWindow;
  lp.initial_max_streams_bidi = kInitialStreamLimit;
  lp.initial_max_streams_uni = kInitialStreamLimit;

  PacketSpace& initial = r->spaces[kInitialSpace];
  initial.write_keys = std::move(is_client ? keys.client : keys.server);
  initial.read_keys = std::move(is_client ? keys.server : keys.client);
  return EngineError::Ok;
}

EngineError install_initial_keys(QuicConnection& c, ByteSlice dcid) {
  InitialKeys keys;
  EngineError e = derive_initial_keys(dcid, &keys);
  if (!ok(e)) return e;
  PacketSpace& initial = c.spaces[kInitialSpace];
  initial.write_keys = std::move(c.is_client ? keys.client : keys.server);
  initial.read_keys = std::move(c.is_client ? keys.server : keys.client);
  return EngineError::Ok;
}

namespace {

// Zeroes n bytes in a way the compiler may not drop as a dead store before
// the memory is released.
void wipe(void* p, size_t n) {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace

void quic_connection_deinit(QuicConnection* c) {
  for (PacketSpace& s : c->spaces)
    for (CryptoSegment& seg : s.crypto_segments) std::free(seg.data);
  for (ByteSlice& t : c->tokens) std::free(const_cast<uint8_t*>(t.ptr));
  c->streams->~StreamTable();
  std::free(c->streams);
  c->paths->~PathState();
  std::free(c->paths);
  // Every other owned buffer and cipher context is a member that frees
  // itself.
  c->~QuicConnection();
  // The record holds key material inline (traffic secrets, packet keys, the
  // handshake secrets, a server's signing key): none of it goes back to the
  // allocator.
  wipe(c, sizeof(QuicConnection));
}

void destroy_quic_connection_storage(QuicConnection* c) { std::free(c); }

}  // namespace vask::quic
