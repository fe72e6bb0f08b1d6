// The QuicConnection record: the whole state of one QUIC version 1
// connection for either role, with its three packet-number spaces. It owns
// every buffer it points to; all growth uses the C allocator.
//
// Lifecycle: create_quic_connection (raw allocation) -> quic_connection_init
// (initial values and Initial keys) -> configured by start_client_connection
// or create_server_connection (tls_host.h) -> used by the packet, frame, TLS
// and HTTP/3 layers -> quic_connection_deinit -> freed by its owner with
// destroy_quic_connection_storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/slice.h"
#include "common/vec.h"
#include "quic/ack_generation.h"
#include "quic/ack_processing.h"
#include "quic/ack_ranges.h"
#include "quic/congestion.h"
#include "quic/packet_protection.h"
#include "quic/recovery_space.h"
#include "quic/rtt.h"
#include "quic/send_stream.h"
#include "quic/timers.h"
#include "quic/transport_parameters.h"
#include "quic/u64_map.h"
#include "tls/handshake_state.h"
#include "tls/session_ticket.h"

namespace vask::quic {

inline constexpr size_t kInitialSpace = 0;
inline constexpr size_t kHandshakeSpace = 1;
inline constexpr size_t kApplicationSpace = 2;  // 0-RTT and 1-RTT

inline constexpr uint64_t kInitialFlowWindow = 1048576;
inline constexpr uint64_t kInitialStreamLimit = 64;
inline constexpr uint64_t kMaxDatagramSize = 1200;
inline constexpr size_t kMaxSessionTickets = 8;
inline constexpr size_t kMaxTokens = 8;

// A u64 that may be absent.
struct OptionalU64 {
  uint64_t value = 0;
  bool present = false;
};

// A deadline that may be disarmed.
struct Deadline {
  uint64_t time = 0;
  bool armed = false;
};

// Bytes owned by the record; present distinguishes absent from empty.
struct OwnedBytes {
  ByteBuffer bytes;
  bool present = false;

  ByteSlice slice() const { return bytes.slice(); }
  // Replaces the contents with a copy of s. OutOfMemory leaves it unchanged.
  EngineError assign(ByteSlice s);
  void reset() {
    bytes.reset();
    present = false;
  }
};

// A 32-byte traffic secret that may be absent.
struct TrafficSecret {
  uint8_t bytes[kTrafficSecretSize] = {};
  bool present = false;
};

// One packet sent, appended by the packet builder. in_flight == ack_eliciting.
using SentPacket = recovery::SentPacket;

struct StreamTable;
struct PathState;

// Inclusive range of packet numbers. Invariant: low <= high.
struct PacketNumberRange {
  uint64_t low;
  uint64_t high;
};

// An out-of-order CRYPTO segment; data is owned (malloc) and freed by deinit.
struct CryptoSegment {
  uint64_t offset;
  uint8_t* data;
  size_t length;
};

// A connection ID held inline. Invariant: length <= 20.
struct ConnectionIdBytes {
  uint8_t bytes[20];
  uint8_t length;

  ByteSlice slice() const { return ByteSlice(bytes, length); }
};

// A connection ID the peer issued (NEW_CONNECTION_ID).
struct PeerCidEntry {
  ConnectionIdBytes cid;
  uint8_t reset_token[16];
};

// A connection ID this endpoint issued through the endpoint.
struct LocalCidEntry {
  ConnectionIdBytes cid;
  uint8_t reset_token[16];
  bool retired;
};

// The STREAM frame a packet carried (one frame per packet).
struct SentStreamRange {
  uint64_t stream_id;
  uint64_t offset;
  uint64_t length;
  bool fin;
};

// The CRYPTO frame a packet carried.
struct SentCryptoRange {
  uint64_t offset;
  uint64_t length;
};

// Receive credit of one stream.
struct ReceiveCredit {
  uint64_t limit;
  uint64_t highest_received;
  uint64_t consumed;
  uint64_t window;
};

// Send credit of one stream.
struct SendCredit {
  uint64_t limit;
  uint64_t bytes_sent;
};

struct LimitAndSent {
  uint64_t limit;
  bool sent;
};

struct StreamLimitSent {
  uint64_t stream_id;
  uint64_t limit;
};

struct StreamsLimitSent {
  uint64_t limit;
  bool bidirectional;
};

struct ErrorCodeAndSent {
  uint64_t error_code;
  bool sent;
};

struct PendingPathChallenge {
  uint64_t path_key;
  bool path_key_present;
  bool sent;
};

// A PATH_RESPONSE owed for a PATH_CHALLENGE, on the path it came from.
struct PendingPathResponse {
  uint64_t data;  // the 8 challenge bytes, big-endian
  OptionalU64 path;
};

struct NewConnectionIdOwed {
  uint64_t retire_prior_to;
  bool sent;
};

// Retired stream sequence numbers [low, high). Lists are ascending, at most
// 256 ranges each.
struct SequenceRange {
  uint64_t low;
  uint64_t high;
};

// One packet-number space. Secrets, 0-RTT keys, previous read keys and key
// phases are used in the application space only.
struct PacketSpace {
  uint64_t next_packet_number = 0;
  OptionalU64 largest_received;
  // Sent packets, largest acknowledged, loss time, last ack-eliciting send
  // time, pto_count, PTO marker and the peer's ECN counts.
  recovery::RecoverySpace recovery;

  // CRYPTO receive state. Invariant: tls_read_offset <= contiguous_end ==
  // crypto_received.size(); at most 65536 bytes and 256 segments.
  uint64_t crypto_contiguous_end = 0;
  uint64_t crypto_tls_read_offset = 0;
  ByteBuffer crypto_received;
  Vec<CryptoSegment> crypto_segments;  // ordered by offset
  QuicStream crypto_send;               // outgoing CRYPTO stream (never a FIN)

  U64Map<SentStreamRange> stream_ranges_sent;   // packet number -> STREAM frame (application space)
  U64Map<SentCryptoRange> crypto_ranges_sent;   // packet number -> CRYPTO frame
  U64Map<uint64_t> reset_stream_packets;        // packet number -> stream ID (application space)

  recovery::ReceivedPackets received;  // what this space's ACK frames report

  PacketKeys read_keys;
  PacketKeys write_keys;
  TrafficSecret receive_secret;
  TrafficSecret send_secret;
  PacketKeys zero_rtt_read_keys;
  PacketKeys zero_rtt_write_keys;
  PacketKeys previous_read_keys;
  bool previous_read_keys_present = false;
  uint8_t previous_read_key_phase = 0;
  uint8_t receive_key_phase = 0;
  uint8_t send_key_phase = 0;
  uint64_t key_phase_first_packet = 0;  // first packet number sent with the current write keys
  bool send_keys_updated = false;       // the write keys were updated at least once
  OptionalU64 key_phase_acked_time;     // when a packet of the current write keys was first acknowledged
  recovery::AckGeneration ack_generation;  // what our next ACK owes, and when it goes out
};

// Connection-level count of streams the peer lets this endpoint open.
struct PeerStreamLimit {
  uint64_t limit = 0;   // the peer's MAX_STREAMS
  uint64_t opened = 0;  // highest sequence number opened locally + 1
};

// Streams this endpoint lets the peer open.
struct LocalStreamLimit {
  uint64_t limit = kInitialStreamLimit;  // advertised
  uint64_t peer_opened = 0;              // highest sequence the peer opened + 1
  uint64_t window = kInitialStreamLimit;
  uint64_t closed = 0;    // streams retired
  uint64_t credited = 0;  // closed count already turned into MAX_STREAMS credit
};

// A *_BLOCKED frame owed to the peer.
struct BlockedReport {
  uint64_t limit = 0;
  bool sent = false;
  bool pending = false;
};

// Credit to advertise again as it stands, not raised: its frame was lost,
// or the peer reports itself blocked.
struct CreditResend {
  bool max_data = false;
  bool max_streams_bidi = false;
  bool max_streams_uni = false;
  U64Set max_stream_data;  // stream IDs
};

// The peer's CONNECTION_CLOSE.
struct CloseInfo {
  uint64_t error_code = 0;
  OwnedBytes reason;
  bool is_application = false;
  bool present = false;
};

// How a closed connection ended. Closing: this endpoint sent
// CONNECTION_CLOSE, and datagrams that still arrive may get it again
// (RFC 9000 10.2.1). Draining: the peer's CONNECTION_CLOSE arrived, nothing
// more is sent (10.2.2). None: open, or closed without a CONNECTION_CLOSE
// (idle timeout, stateless reset, Version Negotiation, allocation failure).
enum class CloseState : uint8_t { None, Closing, Draining };

// The CONNECTION_CLOSE datagrams this endpoint sent, kept to answer
// datagrams of the closing period with, and how many arrived so far.
struct ClosingDatagrams {
  ByteBuffer bytes;
  Vec<uint64_t> lengths;
  uint64_t received = 0;
};

// 1-RTT packets a server received before the client's Finished, held to be
// processed once it is verified. Each entry's packet bytes are followed in
// `bytes` by the peer address they came from.
struct HeldPacket {
  size_t offset;
  size_t length;
  size_t address_length;
  uint64_t datagram_length;
  bool has_address;
};
struct HeldOneRttPackets {
  ByteBuffer bytes;
  Vec<HeldPacket> packets;
};

// The whole state of one connection. streams and paths are separate
// allocations owned by the record (their types live in layers that build on
// this header); both exist from quic_connection_init to deinit.
struct QuicConnection {
  tls::TlsHandshake tls;
  U64Map<uint64_t> retire_cid_packets;  // packet number -> RETIRE_CONNECTION_ID sequence
  U64Set peer_stream_blocked_reports;   // STREAM_DATA_BLOCKED stream IDs, at most 256

  // Connection IDs.
  OwnedBytes local_initial_cid;  // own first CID (sequence 0); SCID of long headers
  OwnedBytes destination_cid;    // DCID of every packet sent
  OwnedBytes retry_source_cid;   // absent unless a client accepted a Retry
  U64Map<PeerCidEntry> peer_cids;  // sequence number -> peer CID
  uint64_t active_peer_cid_sequence = 0;
  uint64_t peer_retire_prior_to = 0;
  U64Map<LocalCidEntry> local_cids;  // sequence number -> local CID
  uint64_t largest_issued_local_sequence = 0;
  uint64_t local_cid_generation = 0;

  PacketSpace spaces[3];

  // Recovery and congestion, with scratch lists reused by every ACK and
  // loss pass so that nothing is allocated per packet.
  recovery::RttEstimator rtt;
  recovery::CongestionController cc;
  recovery::AckOutcome ack_outcome;
  Vec<uint64_t> lost_scratch;
  // The keys one kind of owed frame is sent for, during a flush.
  Vec<uint64_t> owed_keys_scratch;
  // Plaintext of the packet being processed (reused, so receiving allocates
  // nothing per packet).
  ByteBuffer open_scratch;
  // The application ACK a flush owes, waiting for the first packet with room
  // to carry it; empty outside a flush.
  ByteBuffer ack_rider;

  // Connection-level flow control.
  uint64_t receive_limit = kInitialFlowWindow;
  uint64_t consumed_bytes = 0;
  uint64_t receive_window = kInitialFlowWindow;
  uint64_t send_limit = kInitialFlowWindow;
  uint64_t bytes_sent = 0;

  TransportParameters local_params;  // error field unused
  uint64_t total_received = 0;
  U64Map<ReceiveCredit> receive_credits;  // stream ID -> receive credit
  U64Map<SendCredit> send_credits;        // stream ID -> send credit
  StreamTable* streams = nullptr;         // owned; send and receive records

  // Frames owed to the peer and the packets that carried them.
  U64Map<uint64_t> new_cid_packets;  // packet number -> NEW_CONNECTION_ID sequence
  BlockedReport data_blocked;
  U64Map<LimitAndSent> stream_data_blocked_to_send;  // stream ID -> limit
  BlockedReport streams_blocked_bidi;
  BlockedReport streams_blocked_uni;
  U64Map<uint64_t> data_blocked_packets;                  // packet number -> limit
  U64Map<StreamLimitSent> stream_data_blocked_packets;    // packet number -> stream and limit
  U64Map<StreamsLimitSent> streams_blocked_packets;       // packet number -> limit and direction
  U64Map<ErrorCodeAndSent> stop_sending_queue;            // stream ID -> error code
  U64Map<uint64_t> stop_sending_packets;                  // packet number -> stream ID
  U64Map<uint64_t> early_stop_sending;                    // stream ID -> error code
  U64Set stopped_streams;                                 // at most 256
  U64Map<bool> retire_cid_to_send;                        // sequence number -> sent
  // Credit frames and HANDSHAKE_DONE are remembered too, so that a lost one
  // is sent again (credit with the value current by then, RFC 9000 13.3).
  U64Map<uint64_t> max_data_packets;                // packet number -> limit sent
  U64Map<StreamLimitSent> max_stream_data_packets;  // packet number -> stream and limit
  U64Map<StreamsLimitSent> max_streams_packets;     // packet number -> limit and direction
  U64Map<NoValue> handshake_done_packets;           // packet numbers that carried HANDSHAKE_DONE
  CreditResend credit_resend;
  Vec<uint64_t> streams_touched;  // stream IDs that received data in this datagram

  OwnedBytes original_destination_cid;  // DCID of the client's first Initial

  Vec<SequenceRange> retired_stream_ranges[4];  // per stream type (ID & 3)

  U64Map<PendingPathChallenge> pending_path_challenges;  // challenge data -> path
  U64Map<uint64_t> path_challenge_packets;               // packet number -> challenge data
  Vec<PendingPathResponse> pending_path_responses;       // oldest first
  uint64_t challenge_counter = 0;
  OptionalU64 pending_migration;
  OptionalU64 current_datagram_path;
  OptionalU64 active_path;
  OptionalU64 packet_dcid_sequence;
  PathState* paths = nullptr;  // owned; path table and provisional address

  // Outbound datagrams, back to back; one length and destination each.
  ByteBuffer datagram_bytes;
  Vec<uint64_t> datagram_lengths;
  Vec<OptionalU64> datagram_destinations;

  TransportParameters peer_params;        // RFC defaults until applied
  TransportParameters remembered_params;  // a resuming client's 0-RTT limits
  bool remembered_params_present = false;

  CloseInfo close_info;
  CloseState close_state = CloseState::None;
  HeldOneRttPackets early_one_rtt;  // server, before the client's Finished
  ClosingDatagrams closing;
  recovery::IdleTimer idle;  // timed_out: the idle timeout closed the connection
  U64Map<NewConnectionIdOwed> new_cid_to_send;  // sequence number -> retire prior to
  Vec<ByteSlice> tokens;  // NEW_TOKEN tokens, at most 8; each slice malloc-owned
  OwnedBytes initial_token;
  uint64_t total_bytes_sent = 0;
  U64Set max_stream_data_owed;  // stream IDs owed a MAX_STREAM_DATA
  uint64_t total_bytes_received = 0;
  tls::ReceivedTickets received_tickets;  // a client's last 8 tickets
  uint64_t last_time = 0;  // now of the latest datagram or timer call; the flush's send time
  bool clock_seen = false;  // a datagram or timer call gave a clock (observe_clock)
  uint64_t anti_deadlock_from = 0;  // client: the last datagram or anti-deadlock probe

  PeerStreamLimit peer_stream_limit_uni;
  LocalStreamLimit local_stream_limit_bidi;
  LocalStreamLimit local_stream_limit_uni;
  PeerStreamLimit peer_stream_limit_bidi;

  // Flags.
  EngineError sticky_error = EngineError::Ok;  // only ever OutOfMemory
  bool max_streams_uni_owed = false;
  bool max_streams_bidi_owed = false;
  bool max_data_owed = false;
  bool address_validated = false;
  bool retry_received = false;
  bool handshake_confirmed = false;
  bool handshake_done_owed = false;  // server: HANDSHAKE_DONE to send (again)
  bool packet_processed = false;
  bool endpoint_ready = false;
  bool initial_cid_retired = false;
  bool closed = false;
  bool is_client = false;
  bool peer_cid_adopted = false;
};

// Allocates one record whose contents are undefined until
// quic_connection_init. Null when the allocation fails (OutOfMemory).
QuicConnection* create_quic_connection();

// Sets every field to its initial value and installs the Initial keys
// derived from cid (0..20 bytes, the client's first Destination Connection
// ID): a client writes with the client keys and reads with the server keys,
// a server the reverse. cid becomes the original destination, local initial
// and destination CID. OutOfMemory (or CryptoError from the cipher library)
// leaves the record holding nothing: it may be freed without deinit.
EngineError quic_connection_init(QuicConnection* c, bool is_client, ByteSlice cid);

// Replaces the Initial space's keys with those derived from dcid, by role
// (a client accepting a Retry passes the Retry's Source Connection ID).
// OutOfMemory or CryptoError leaves the old keys in place.
EngineError install_initial_keys(QuicConnection& c, ByteSlice dcid);

// Releases everything an initialised record owns and zeroes the record, so no
// key material stays in the storage. Cannot fail.
void quic_connection_deinit(QuicConnection* c);

// Frees the storage of create_quic_connection (after deinit, or after a
// failed init).
void destroy_quic_connection_storage(QuicConnection* c);

}  // namespace vask::quic
