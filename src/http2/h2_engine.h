// The per-connection HTTP/2 state record, its limits and defaults, and the
// stream-table operations shared by the receive engine and the send
// operations. The binding creates one H2Engine next to one H2Writer per
// H2Connection and frees both at teardown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/engine_error.h"
#include "common/engine_event.h"
#include "common/field.h"
#include "common/vec.h"
#include "http2/frame.h"
#include "http2/hpack_decoder.h"
#include "http2/settings.h"
#include "http2/stream_table.h"

namespace vask {

enum class H2ReceiveState : uint8_t {
  AwaitPreface = 0,   // server start: the client preface has not been read
  AwaitSettings = 1,  // the peer's first frame must be SETTINGS
  Open = 2,
  Failed = 3,  // sticky: `error` is raised by every later call
};

inline constexpr size_t kH2EventRingSlots = 4;
// Automatic replies the window-credit rule writes once this much is owed.
inline constexpr uint32_t kH2CreditThreshold = 32767;

// Budgets against peer-driven work that yields no event for the
// application; no ordinary peer comes near them.
//  - Frames that produce no event (PRIORITY, unknown types, SETTINGS ACK,
//    DATA without bytes or END_STREAM, frames on forgotten or locally reset
//    streams) and refused streams: at most 1000 in a row; any Request,
//    Response, Data or EndOfMessage event starts the count again.
//  - SETTINGS ACK and PING ACK replies written while the output has not
//    been drained: at most 1000 waiting at once (about 17 KB).
inline constexpr uint32_t kH2MaxIdleFrames = 1000;
inline constexpr uint32_t kH2MaxUnsentReplies = 1000;
// IDs of streams that ended without the peer being told by us yet (this
// side reset them, a stream error, a refused stream), remembered so that
// frames the peer had already sent on them do not fail the connection.
inline constexpr size_t kH2ClosedMemory = 256;
// Marks an entry of `closed_ids` as reset by this side (IDs have 31 bits).
inline constexpr uint32_t kH2ResetByUs = 0x80000000u;

struct H2Engine {
  // Event ring: events[(event_head + i) % 4] for i < event_count.
  uint64_t event_count = 0;
  uint64_t event_head = 0;

  // Limits, fixed at construction.
  uint64_t max_receive_buffer = 8388608;
  uint64_t max_header_block = 65536;
  uint64_t max_peer_streams = 4096;  // lifetime; 0 means no limit
  uint64_t max_resets = 256;         // lifetime; 0 means no limit
  uint32_t local_max_concurrent_streams = 128;
  uint32_t local_max_header_list_size = 65536;
  uint32_t local_header_table_size = 4096;
  uint32_t local_max_frame_size = 16384;
  uint32_t max_continuation_frames = 16;

  ByteBuffer receive_buffer;  // received bytes; [consumed, size) not yet parsed
  uint64_t consumed = 0;
  HpackDecoder hpack;
  ByteBuffer header_fragment;  // the header block being assembled
  uint64_t peer_streams_opened = 0;  // never decreases
  H2StreamTable streams;
  ByteBuffer authority_bytes;  // authority of the last request, for its host field
  ByteBuffer upgrade_bytes;    // storage of the request seeded by the h2c upgrade
  FieldVec upgrade_fields;
  Vec<SettingPair> settings_pairs;  // payload of the last Settings event
  FieldVec event_fields;            // fields of the last Request or Response event
  Vec<HpackFieldOrigin> event_origins;  // where each of event_fields came from
  EngineEvent events[kH2EventRingSlots];
  uint64_t resets_counted = 0;  // received resets and stream errors; never decreases
  H2Settings peer_settings;
  H2Settings local_settings;
  uint32_t continuation_count = 0;
  uint32_t highest_local_stream_id = 0;  // only grows
  uint32_t highest_peer_stream_id = 0;   // only grows
  uint32_t block_stream_id = 0;
  bool block_open = false;
  uint32_t connection_bytes_owed = 0;
  // Some stream may owe credit past the threshold: the replies look at the
  // streams only then, not on every event.
  bool stream_credit_due = false;
  int32_t connection_send_window = 65535;
  int32_t connection_receive_window = 65535;
  uint32_t pending_goaway_code = 0;
  bool pending_goaway = false;
  EngineError error = EngineError::ProtocolError;  // meaningful once failed
  bool is_client = false;
  bool block_discard = false;
  bool block_refuse = false;
  bool block_trailers = false;
  bool block_end_stream = false;
  H2ReceiveState receive_state = H2ReceiveState::AwaitPreface;
  bool eof = false;

  // Flood accounting (see the budgets above).
  uint32_t idle_frames = 0;
  uint32_t unsent_replies = 0;

  // GOAWAY bookkeeping. Once one has left, later ones never name a higher
  // last stream ID (`goaway_last_stream_id` only shrinks), and peer streams
  // above it are refused.
  bool goaway_sent = false;
  uint32_t goaway_last_stream_id = 0;
  // The lifetime stream cap was reached: peer streams above
  // `last_served_stream_id` are refused, and a NO_ERROR GOAWAY naming it
  // is written with the next automatic replies unless one already left.
  bool draining = false;
  uint32_t last_served_stream_id = 0;
  bool pending_graceful_goaway = false;

  // Output length after the last automatic ACK; a shorter output means the
  // application drained it since.
  size_t reply_mark = 0;

  // Ring of recently ended stream IDs (see kH2ClosedMemory), each possibly
  // tagged kH2ResetByUs.
  uint32_t closed_ids[kH2ClosedMemory] = {};
  uint32_t closed_next = 0;
  uint32_t closed_count = 0;
};

// Gives `e` its defaults for the role: a server waits for the client
// preface, a client for the server's SETTINGS. `e` must be freshly
// constructed or deinitialised.
void init_h2_engine(H2Engine& e, bool is_client);

// Allocates and initialises an engine on the C allocator; null when memory
// runs out. Free it with destroy_h2_engine.
H2Engine* create_h2_engine(bool is_client);
void destroy_h2_engine(H2Engine* e);

// Frees every buffer and list of the engine, the stream table and the
// streams' parked bytes. The record itself stays for its owner to free.
void deinit_h2_engine(H2Engine& e);

// Inserts a record for `id`, or re-initialises an existing one, in state
// open with the initial windows. Errors: MessageTooLong when a new record
// cannot be allocated.
EngineError open_h2_stream(H2Engine& e, uint32_t id);

// Opens a peer-initiated stream, counted against max_peer_streams.
// Errors: EnhanceYourCalm past the lifetime cap; MessageTooLong as
// open_h2_stream.
EngineError accept_peer_stream(H2Engine& e, uint32_t id);

// Removes the record of `id` (if any) with its parked bytes; writes nothing.
void drop_h2_stream(H2Engine& e, uint32_t id);

// Forgets stream `id` after this side has written RST_STREAM for it and
// remembers the ID, so that frames already in flight on it are ignored.
void note_local_reset(H2Engine& e, uint32_t id);
// Remembers `id` as ended without a word to the peer (stream error,
// refused stream), so that its header blocks are decoded and dropped.
void note_silently_closed(H2Engine& e, uint32_t id);

enum class H2ClosedKind : uint8_t { Unknown, Silent, ResetByUs };
// What the ring of recently ended streams knows about `id`.
H2ClosedKind recall_closed_stream(const H2Engine& e, uint32_t id);

// Receive transitions: HEADERS or DATA with END_STREAM move open to
// half-closed (remote) and half-closed (local) to closed.
void advance_on_end_stream_received(H2Stream& s);
// Send transition when our END_STREAM leaves: clears fin_parked; open
// becomes half-closed (local), half-closed (remote) closed.
void advance_on_end_stream_sent(H2Stream& s);

// Set the flag on an existing stream; nothing happens for an absent ID.
void mark_response_head_sent(H2Engine& e, uint32_t id);
void mark_stream_bodyless(H2Engine& e, uint32_t id);

// Appends an event to the ring (it never holds more than 4).
void push_h2_event(H2Engine& e, const EngineEvent& ev);
// Removes and returns the oldest event (the ring must not be empty).
EngineEvent pop_h2_event(H2Engine& e);

// Where the fields of an event's list (a Request's or Response's fields,
// an EndOfMessage's trailers) came from, one per field, when the list is
// one the engine decoded and the event is the latest; nullptr for any
// other list (nothing decoded: the caller treats every field as literal).
const HpackFieldOrigin* h2_field_origins(const H2Engine& e, FieldList fields);

// Streams in states open, half-closed (local) or half-closed (remote).
size_t count_active_streams(const H2Engine& e);

// An ID above both highest stream IDs: no frame has opened it yet.
inline bool is_idle_stream_id(const H2Engine& e, uint32_t id) {
  return id > e.highest_peer_stream_id && id > e.highest_local_stream_id;
}

}  // namespace vask
