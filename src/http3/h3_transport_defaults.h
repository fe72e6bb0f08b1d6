// What an HTTP/3 endpoint offers unless told otherwise: its ALPN name, and
// the QUIC transport parameters of each role, as one encoded block and as
// the starting values that a caller's own choices are laid over.
#pragma once

#include "common/slice.h"
#include "quic/transport_parameters.h"

namespace vask::http3 {

// The ALPN protocol name of HTTP/3 over QUIC version 1 (RFC 9114 3.1).
inline constexpr char kH3Alpn[] = "h3";

// The encoded block a role sends when no parameters are configured. Static
// storage. The server's block keeps its historical order (not id order), so
// it is stored as written rather than encoded.
ByteSlice default_transport_params(bool is_client);

// The same values as writer input, for callers that change some of them:
// initial_max_data, the stream-data windows and the stream limits of the
// role; every other parameter absent.
quic::TransportParamsInput starting_transport_params(bool is_client);

}  // namespace vask::http3
