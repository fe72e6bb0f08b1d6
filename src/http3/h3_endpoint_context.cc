/*
 * Checks the connection IDs chosen for a server connection, copies them into fixed buffers and
 * later hands them out as slices over those buffers.
 */
#include "http3/h3_endpoint_context.h"

#include <cstring>

namespace vask::http3 {

H3EndpointContext::Refusal H3EndpointContext::set(ByteSlice server_cid, const ByteSlice* original_dcid,
                                                  bool address_validated) {
  // Both lengths are checked before the first copy, so a bad original_dcid cannot leave a new
  // server_cid behind.
  if (server_cid.len < 1 || server_cid.len > sizeof(server_cid_)) return Refusal::ServerCid;
  if (original_dcid != nullptr && (original_dcid->len < 8 || original_dcid->len > sizeof(original_dcid_)))
    return Refusal::OriginalDcid;
  std::memcpy(server_cid_, server_cid.ptr, server_cid.len);
  server_cid_len_ = static_cast<uint8_t>(server_cid.len);
  if (original_dcid != nullptr) {
    std::memcpy(original_dcid_, original_dcid->ptr, original_dcid->len);
    original_dcid_len_ = static_cast<uint8_t>(original_dcid->len);
  }
  address_validated_ = address_validated;
  return Refusal::None;
}

H3ServerStart H3EndpointContext::start() const {
  H3ServerStart s;
  // These slices are valid only while this object lives. Before a successful set they are empty,
  // and handshake is left null in either case.
  s.server_cid = ByteSlice(server_cid_, server_cid_len_);
  s.original_dcid = ByteSlice(original_dcid_, original_dcid_len_);
  s.address_validated = address_validated_;
  return s;
}

}  // namespace vask::http3
