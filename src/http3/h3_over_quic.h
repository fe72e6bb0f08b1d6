// One HTTP/3 connection over QUIC: the QUIC connection, the session's
// transport over it and the HTTP/3 session, created and destroyed together,
// with one entry point per H3Connection command. A command runs the QUIC or
// HTTP/3 operation and then the send flush that turns what it queued into
// datagrams; nothing here knows about Python.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/engine_error.h"
#include "common/engine_event.h"
#include "common/field.h"
#include "common/slice.h"
#include "http3/h3_endpoint_context.h"
#include "quic/connection.h"
#include "quic/connection_operations.h"
#include "quic/connection_timers.h"
#include "quic/tls_host.h"
#include "tls/handshake_config.h"
#include "tls/server_config.h"

namespace vask::http3 {

struct H3Session;
class H3QuicTransport;

// Why a server's first datagram cannot open a connection.
enum class FirstDatagram : uint8_t {
  Initial,     // a long-header Initial: *dcid is its Destination Connection ID
  NotInitial,  // empty, a short header, or another long-header type
  Malformed,   // a long header that does not parse
};
FirstDatagram classify_first_datagram(ByteSlice datagram, ByteSlice* dcid);

// What a server's first datagram did: `kind` Initial with `error` Ok built
// the connection; Initial with an error: the connection could not be built
// (QUIC's errors, OutOfMemory); otherwise the datagram opens nothing.
struct H3Accept {
  FirstDatagram kind = FirstDatagram::NotInitial;
  EngineError error = EngineError::Ok;
};

// What a command did: its own refusal first; when it was not refused, the
// error of the send flush it ended with (a QUIC error value).
struct H3CommandResult {
  EngineError refused = EngineError::Ok;
  EngineError flush = EngineError::Ok;
};

// One queued datagram with the address bytes of its destination path key
// (`has_address` false: the default peer address). Both slices borrow the
// connection until the queue is cleared.
struct H3OutboundDatagram {
  ByteSlice data;
  ByteSlice address;
  bool has_address = false;
};

// Walks the active local connection IDs: sequence 0 (the initial ID)
// unless retired, then the table in its order.
struct LocalCidCursor {
  size_t slot = 0;
  bool initial_done = false;
};

// The peer's HTTP/3 SETTINGS values that a caller sees.
struct H3PeerSettings {
  uint64_t max_field_section_size = 0;
  uint64_t qpack_max_table_capacity = 0;
  uint64_t qpack_blocked_streams = 0;
};

class H3OverQuic {
 public:
  // A client: builds the QUIC connection (its first Initial queued) and the
  // session. QUIC's errors (ProtocolViolation for refused input),
  // OutOfMemory; nothing is kept on error.
  static EngineError start_client(const quic::QuicClientConfig& config, H3OverQuic** out);
  // A server, for a first Initial addressed to `client_dcid`. The handshake
  // configuration's bytes must outlive the connection. QUIC's errors,
  // OutOfMemory; nothing is kept on error.
  static EngineError accept_initial(ByteSlice client_dcid, const H3ServerStart& start, H3OverQuic** out);
  // A server's first datagram at `now_us`: when it is a long-header
  // Initial, builds the connection from `config` (whose bytes must outlive
  // it) and the endpoint's choices in `start` (its `handshake` is not read).
  // The datagram itself is not processed: hand it to receive_datagram next.
  static H3Accept accept_first_datagram(ByteSlice datagram, const tls::ServerConfig& config,
                                        const H3ServerStart& start, uint64_t now_us, H3OverQuic** out);
  // Frees the session, the transport and the QUIC connection. Null is fine.
  static void destroy(H3OverQuic* c);

  H3OverQuic(const H3OverQuic&) = delete;
  H3OverQuic& operator=(const H3OverQuic&) = delete;

  // ---- input and events ----

  // Whether so many events are unread that input must be refused.
  bool backpressured() const;
  // One datagram through QUIC, then the HTTP/3 pass over the streams that
  // received data, then the send flush, as every command ends. `address`
  // null: none given. While events back up the datagram is refused
  // unprocessed: LocalProtocol. A QUIC error that closes the connection sends its
  // transport CONNECTION_CLOSE and is returned as it is (the pass does not
  // run); LocalProtocol, with the datagram left unapplied, while
  // backpressured(), and when events back up between QUIC and the pass (the
  // stream data stays unprocessed; the flush still runs); H3Error after an
  // HTTP/3 connection error (its CONNECTION_CLOSE sent); OutOfMemory; a QUIC
  // error from the flush.
  EngineError receive_datagram(ByteSlice datagram, uint64_t now, const ByteSlice* address);
  // The next event; NeedData or ConnectionClosed once drained (earlier
  // payload slices then become invalid).
  void next_event(EngineEvent* out);

  // ---- output ----

  // Walks the outbound queue in order; false once every datagram was seen.
  bool next_datagram(quic::DatagramCursor& cursor, H3OutboundDatagram* out) const;
  void clear_datagrams();

  // ---- HTTP/3 commands (refused: H3Error, send_request also LocalProtocol
  // for differing host and :authority; OutOfMemory) ----

  H3CommandResult send_request(ByteSlice method, ByteSlice target, FieldList headers, uint64_t* stream_id);
  H3CommandResult send_response(uint64_t stream_id, uint16_t status, FieldList headers, bool end_stream);
  H3CommandResult send_informational(uint64_t stream_id, uint16_t status, FieldList headers);
  H3CommandResult send_data(uint64_t stream_id, ByteSlice payload);
  H3CommandResult end_message(uint64_t stream_id, FieldList trailers);
  // H3Error also for a stream that is not a client request stream.
  H3CommandResult reset_stream(uint64_t stream_id, uint64_t code);
  // reset_stream with H3_REQUEST_CANCELLED, the code of a reset that gives
  // no reason (RFC 9114 4.1.1).
  H3CommandResult cancel_stream(uint64_t stream_id);
  // H3Error: unknown stream or more than its unconsumed DATA.
  H3CommandResult consume_data(uint64_t stream_id, uint64_t length);
  H3CommandResult initiate();
  // H3Error for an id the GOAWAY rules refuse.
  H3CommandResult shutdown(uint64_t id);

  // The send window of a local stream's send half and the bytes queued on
  // it not yet sent; false when the stream has no send half.
  bool stream_send_window(uint64_t stream_id, uint64_t* out) const;
  bool stream_pending_bytes(uint64_t stream_id, uint64_t* out) const;

  // ---- QUIC commands ----

  // CONNECTION_CLOSE, queued by itself (no flush). TooLarge for a code of
  // 2^62 or more; send errors.
  EngineError close(bool app, uint64_t error_code, ByteSlice reason);
  // NEW_TOKEN, sent at the time of the latest datagram or timer call:
  // LocalProtocol for a client, an unconfirmed handshake, an empty token or
  // a failed send; OutOfMemory.
  H3CommandResult send_new_token(ByteSlice token);
  // LocalProtocol before 1-RTT keys; OutOfMemory; QUIC errors. No flush.
  EngineError request_key_update();
  // ProtocolViolation for a refused sequence, ID or limit; OutOfMemory.
  H3CommandResult issue_connection_id(uint64_t sequence, ByteSlice cid, const uint8_t token[16],
                                      uint64_t retire_prior_to);
  // QUIC's errors for the address or the challenge.
  H3CommandResult challenge_path(ByteSlice address, const uint8_t data[8]);
  // NewSessionTicket issued at the time of the latest datagram or timer call
  // (see issue_session_ticket in quic/tls_host.h).
  quic::IssuedTicket issue_session_ticket(const quic::SessionTicketFields& fields);
  // Switches to a peer connection ID; QUIC's errors.
  EngineError use_peer_connection_id(uint64_t sequence);

  // ---- timers ----

  quic::Timeout next_timeout() const;
  // Fires the due timers and sends what they queued; QUIC's errors.
  EngineError handle_timeout(uint64_t now);

  // ---- queries ----

  // Why request_key_update refused (its LocalProtocol): a sentence for the
  // caller.
  const char* key_update_refusal() const;
  // The GOAWAY id the peer sent; false before its GOAWAY.
  bool goaway_received(uint64_t* id) const;
  // The peer's SETTINGS; false before they arrived.
  bool peer_settings(H3PeerSettings* out) const;
  // The peer's CONNECTION_CLOSE; null when it has not closed.
  const quic::CloseInfo* peer_close() const { return quic_->close_info.present ? &quic_->close_info : nullptr; }
  bool closed() const { return quic_->closed; }
  // Whether the idle timeout (not a CONNECTION_CLOSE) closed the connection.
  bool idle_timed_out() const { return quic_->idle.timed_out; }
  // A client's received session tickets and NEW_TOKEN tokens, oldest first.
  const tls::ReceivedTickets& received_tickets() const { return quic_->received_tickets; }
  const Vec<ByteSlice>& validation_tokens() const { return quic_->tokens; }
  // Whether the first Initial authenticated, so an endpoint may route to it.
  bool endpoint_ready() const { return quic_->endpoint_ready; }
  // Changes whenever the set of active local connection IDs changes.
  uint64_t local_cid_generation() const { return quic_->local_cid_generation; }

  const H3Session& session() const { return *session_; }
  const quic::QuicConnection& quic() const { return *quic_; }
  // For callers that drive the QUIC streams below the session directly.
  quic::QuicConnection& quic() { return *quic_; }
  bool next_local_connection_id(LocalCidCursor& cursor, uint64_t* sequence, ByteSlice* cid) const;
  // The address bytes of the active path; false without one.
  bool peer_address(ByteSlice* out) const;

 private:
  H3OverQuic() = default;
  ~H3OverQuic() = default;
  static EngineError attach(quic::QuicConnection* c, H3OverQuic** out);
  H3CommandResult finish(EngineError refused);
  bool address_for_key(uint64_t key, ByteSlice* out) const;

  quic::QuicConnection* quic_ = nullptr;
  H3QuicTransport* transport_ = nullptr;
  H3Session* session_ = nullptr;
};

}  // namespace vask::http3
