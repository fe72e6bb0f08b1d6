// What an endpoint (one UDP socket serving many connections) chooses for a
// server connection before its first Initial: the connection ID it routes
// by, the client's original Destination Connection ID after a Retry, and
// whether the client's address is already validated.
#pragma once

#include <cstdint>

#include "common/slice.h"

namespace vask::tls {
struct ServerHandshakeConfig;
}

namespace vask::http3 {

// How a server accepts its first Initial. The connection IDs are chosen by
// an endpoint (empty: none); with both, the client answered our Retry.
struct H3ServerStart {
  const tls::ServerHandshakeConfig* handshake = nullptr;
  ByteSlice server_cid;     // our Source Connection ID, 1..20 bytes, or empty
  ByteSlice original_dcid;  // the client's first Destination Connection ID after a Retry, or empty
  bool address_validated = false;
};

// The endpoint's choices, owned, set at most once.
// Invariant: server_cid_len_ is 0 (not set) or 1..20; original_dcid_len_ is
// 0 (no Retry) or 8..20, and non-zero only when server_cid_len_ is.
class H3EndpointContext {
 public:
  enum class Refusal : uint8_t {
    None,
    ServerCid,     // not 1..20 bytes (RFC 9000 17.2)
    OriginalDcid,  // not 8..20 bytes: a client's first DCID is at least 8 (RFC 9000 7.2)
  };

  // Records the choice; `original_dcid` null: no Retry. Nothing is kept when
  // refused.
  Refusal set(ByteSlice server_cid, const ByteSlice* original_dcid, bool address_validated);
  // Whether an endpoint chose this connection's IDs (and so issues them).
  bool chosen() const { return server_cid_len_ != 0; }
  // The choices as accept_first_datagram takes them; borrows this record.
  H3ServerStart start() const;

 private:
  uint8_t server_cid_[20] = {};
  uint8_t original_dcid_[20] = {};
  uint8_t server_cid_len_ = 0;
  uint8_t original_dcid_len_ = 0;
  bool address_validated_ = false;
};

}  // namespace vask::http3
