/*
 * Joins the receive engine, the writer and the caller's input objects into one connection.
 * Received bytes are copied into recv_buf or left in the caller's object as the hold, which
 * follows recv_buf in stream order. h1_next_event drives the engine and turns to the hold once the
 * engine reports NeedData, either delivering body bytes in place or copying them for parsing.
 * Request heads set the close decision that h1_send_response later announces. The send functions
 * share one writer, and h1_start_next_cycle prepares the receive side for the next exchange.
 */
#include "http1/h1_connection.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "common/invariant.h"
#include "http1/h1_parser.h"
#include "http1/receive_buffer.h"
#include "http1/serializer.h"

namespace vask {

namespace {

// Below this an input arriving in state head is simply buffered: finding
// the end of a small head costs more than copying it.
constexpr size_t kHoldHeadMinimum = 1024;

// The hold may be read directly only when this is true, since any bytes left in recv_buf come
// earlier in the stream.
bool all_consumed(const H1Engine& e) { return e.consumed == e.recv_buf.size(); }

bool body_wanted(const H1Engine& e) { return e.state == H1ReceiveState::ContentLength && e.body_remaining > 0; }

// Overwrites the hold without releasing it, so it must be empty; h1_receive flushes any earlier
// hold first. `bytes` must not be empty either, as destroy_h1_connection checks.
void hold(H1Connection& c, void* object, ByteSlice bytes, bool whole) {
  c.hooks.retain(object);
  c.engine.held = HeldInput{object, bytes.ptr, bytes.len, whole};
}

// Empties the hold and gives its reference to the caller (null when none).
void* give_up_hold(H1Engine& e) {
  void* object = e.held.object;
  e.held = HeldInput{};
  return object;
}

void release_hold(H1Connection& c) {
  void* object = give_up_hold(c.engine);
  if (object != nullptr) c.hooks.release(object);
}

// Copies the held bytes into recv_buf and drops the hold, whatever the
// outcome.
EngineError flush_held(H1Connection& c) {
  // The copy has to come before the release, which may end the life of the object that owns these
  // bytes.
  EngineError err = buffer_h1_input(c.engine, ByteSlice(c.engine.held.ptr, c.engine.held.len));
  release_hold(c);
  return err;
}

// On a receive error the engine is failed: nothing held survives, and a
// method recorded for an exchange that never started is forgotten.
H1EventResult fail(H1Connection& c, EngineError err, void* release_after = nullptr) {
  // Drops the current hold only; a reference already given up travels in release_after, so the
  // caller still releases it on the error path.
  release_hold(c);
  if (!c.engine.method_known) c.engine.method_len = 0;
  H1EventResult r{};
  r.error = err;
  r.release_after = release_after;
  return r;
}

// A Content-Length body piece straight out of the held input.
H1EventResult deliver_held_body(H1Connection& c) {
  H1Engine& e = c.engine;
  // With 1500 bytes held and 1000 of body remaining, n is 1000 and the other 500 are copied to
  // recv_buf below.
  size_t n = static_cast<size_t>(std::min<uint64_t>(e.held.len, e.body_remaining));
  H1EventResult r{};
  r.error = EngineError::Ok;
  r.event.kind = h1_kind::Data;
  r.event.data.bytes = ByteSlice(e.held.ptr, n);
  r.event.data.stream_id = 0;
  // Must be read before give_up_hold clears the hold. Needs both an untrimmed object and a body
  // that takes all of it.
  if (e.held.whole && n == e.held.len) r.whole_body = e.held.object;
  consume_h1_body(e, n);
  if (n == e.held.len) {
    r.release_after = give_up_hold(e);
    return r;
  }
  // The rest belongs to what follows the body: parsed from recv_buf. The
  // object stays alive until the caller has built the event.
  ByteSlice rest(e.held.ptr + n, e.held.len - n);
  r.release_after = give_up_hold(e);
  EngineError err = buffer_h1_input(e, rest);
  if (!ok(err)) return fail(c, err, r.release_after);
  return r;
}

// The close decision and Upgrade value of a request head, and its method.
EngineError record_request(H1Connection& c, const RequestPayload& req) {
  H1Engine& e = c.engine;
  e.method_known = true;
  bool close = false;
  ByteSlice upgrade_value;
  if (e.head_pending) {
    e.head_pending = false;
    close = e.message_close;
    upgrade_value = e.upgrade_value;
  }
  record_h1_method(e, req.method);
  e.should_close = close;
  c.upgrade.clear();
  // A null pointer means there was no value, so an empty value with a non-null pointer still
  // counts as an upgrade.
  c.has_upgrade = upgrade_value.ptr != nullptr;
  if (c.has_upgrade && !ok(c.upgrade.append(upgrade_value))) {
    c.has_upgrade = false;
    return EngineError::OutOfMemory;
  }
  return EngineError::Ok;
}

void record_response(H1Engine& e) {
  if (!e.head_pending) return;
  e.head_pending = false;
  // Only ever turns the flag on, so a close already decided by the sent request survives a
  // response that does not ask for one.
  if (e.message_close) e.should_close = true;
}

H1Writer* writer(H1Connection& c) {
  // A failed creation leaves the pointer null, so a later send tries again.
  if (c.engine.writer == nullptr) c.engine.writer = create_h1_writer();
  return c.engine.writer;
}

}  // namespace

H1Connection* create_h1_connection(bool is_client, H1InputHooks hooks) {
  void* mem = std::malloc(sizeof(H1Connection));
  if (mem == nullptr) return nullptr;
  H1Connection* c = new (mem) H1Connection();
  init_h1_engine(c->engine, is_client);
  c->hooks = hooks;
  return c;
}

void destroy_h1_connection(H1Connection* c) {
  if (c == nullptr) return;
  H1Engine& e = c->engine;
  VASK_INVARIANT((e.held.object == nullptr) == (e.held.len == 0));
  release_hold(*c);
  deinit_h1_engine(e);
  free_h1_writer(e.writer);
  e.writer = nullptr;
  // Pairs with the placement new over malloc in create_h1_connection, hence the explicit
  // destructor call and free instead of delete.
  c->~H1Connection();
  std::free(c);
}

EngineError h1_receive(H1Connection& c, ByteSlice input, void* object) {
  H1Engine& e = c.engine;
  if (e.state == H1ReceiveState::Failed) {
    release_hold(c);
    return e.error;
  }
  if (e.held.object != nullptr) {
    // Older held bytes must enter recv_buf before the new input, or the stream would be reordered.
    EngineError err = flush_held(c);
    if (!ok(err)) return err;
  }
  if (!input.empty() && e.eof) return EngineError::ProtocolError;
  // Holding never applies to empty input: that marks end of input.
  if (object != nullptr && !input.empty() && all_consumed(e)) {
    if (body_wanted(e)) {
      // Held bytes bypass buffer_h1_input, so the limit is applied here; a max_buffer of 0 turns
      // this check off.
      if (e.max_buffer != 0 && input.len > e.max_buffer) {
        e.state = H1ReceiveState::Failed;
        e.error = EngineError::MessageTooLong;
        return e.error;
      }
      hold(c, object, input, true);
      return EngineError::Ok;
    }
    if (e.state == H1ReceiveState::Head && input.len >= kHoldHeadMinimum) {
      int64_t end = find_end_of_head(input);
      if (end >= 0) {
        // The head is copied, so that its fields outlive the input; what
        // follows it (mostly body) is held.
        size_t n = static_cast<size_t>(end);
        // Checks the whole input before copying anything, then the remainder once the head is
        // buffered: for 5000 bytes with a 1200-byte head, first 5000, then 3800.
        EngineError err = check_h1_input_limit(e, input.len);
        if (ok(err)) err = buffer_h1_input(e, input.sub(0, n));
        if (ok(err) && n < input.len) err = check_h1_input_limit(e, input.len - n);
        if (!ok(err)) return err;
        // Marked as not whole because the hold covers just the tail of the object, which therefore
        // can never be reported as whole_body.
        if (n < input.len) hold(c, object, input.from(n), false);
        return EngineError::Ok;
      }
    }
  }
  return buffer_h1_input(e, input);
}

H1EventResult h1_next_event(H1Connection& c) {
  H1Engine& e = c.engine;
  for (;;) {
    if (e.state == H1ReceiveState::Failed) return fail(c, e.error);
    H1EventResult r{};
    r.error = next_h1_event(e, &r.event);
    if (!ok(r.error)) return fail(c, r.error);
    switch (r.event.kind) {
      case h1_kind::NeedData: {
        if (e.held.object == nullptr) return r;
        if (all_consumed(e) && body_wanted(e)) return deliver_held_body(c);
        // Everything else that is held, such as chunked data or a following head, has to be parsed
        // from recv_buf. The hold is empty afterwards, so the next NeedData returns to the caller
        // and the loop ends.
        EngineError err = flush_held(c);
        if (!ok(err)) return fail(c, err);
        continue;
      }
      case h1_kind::Request:
        r.error = record_request(c, r.event.request);
        return r;
      case h1_kind::Response:
        record_response(e);
        return r;
      default:
        return r;
    }
  }
}

ByteSlice h1_pending_output(const H1Connection& c) {
  const H1Writer* w = c.engine.writer;
  return w != nullptr ? w->out.slice() : ByteSlice();
}

void h1_output_taken(H1Connection& c) {
  if (c.engine.writer != nullptr) c.engine.writer->out.clear();
}

EngineError h1_send_request(H1Connection& c, ByteSlice method, ByteSlice target, ByteSlice version,
                            FieldList fields) {
  H1Engine& e = c.engine;
  // The role is checked before the writer is made, so a call in the wrong role changes nothing.
  if (!e.is_client) return EngineError::WrongRole;
  H1Writer* w = writer(c);
  if (w == nullptr) return EngineError::OutOfMemory;
  // Pushed before the head is written, so running out of memory here emits no bytes; a head the
  // serializer refuses takes the method back off.
  if (!ok(push_h1_request_method(e, method))) return EngineError::OutOfMemory;
  EngineError err = write_request_head(*w, method, target, version, fields);
  if (!ok(err)) {
    unpush_h1_request_method(e);
    return err;
  }
  e.method_known = true;
  record_h1_method(e, method);
  record_h1_sent_method(e, method);
  if (request_forces_close(version, fields)) e.should_close = true;
  return EngineError::Ok;
}

EngineError h1_send_response(H1Connection& c, long status, FieldList fields) {
  H1Engine& e = c.engine;
  if (e.is_client) return EngineError::WrongRole;
  H1Writer* w = writer(c);
  if (w == nullptr) return EngineError::OutOfMemory;
  // The close decision of the request must reach the peer.
  ResponseContext ctx;
  ctx.request_method = e.method_slice();
  ctx.request_http10 = e.request_http10;
  // should_close may have been set by the request's head, and this is how the response announces
  // it.
  ctx.append_close = e.should_close;
  EngineError err = write_response_head(*w, status, fields, ctx);
  if (!ok(err)) return err;
  // The writer's state is read after the head is written, because writing it is what selects a
  // close-delimited body.
  if (connection_has_token(fields, ByteSlice("close")) || w->state == H1SendState::UntilClose) e.should_close = true;
  return EngineError::Ok;
}

EngineError h1_send_informational(H1Connection& c, long status, FieldList fields) {
  H1Writer* w = writer(c);
  if (w == nullptr) return EngineError::OutOfMemory;
  return write_informational_head(*w, status, fields);
}

EngineError h1_send_data(H1Connection& c, ByteSlice data) {
  H1Writer* w = writer(c);
  if (w == nullptr) return EngineError::OutOfMemory;
  return write_body_data(*w, data);
}

EngineError h1_end_message(H1Connection& c, FieldList trailers) {
  H1Writer* w = writer(c);
  if (w == nullptr) return EngineError::OutOfMemory;
  return write_end_of_message(*w, trailers);
}

bool h1_start_next_cycle(H1Connection& c) {
  // Guards against dropping the rest of a message that is still being received.
  if (c.engine.state != H1ReceiveState::Done) return false;
  reset_h1_cycle(c.engine);
  // Cleared together with the flag, to keep `upgrade` empty whenever has_upgrade is false.
  c.upgrade.clear();
  c.has_upgrade = false;
  return true;
}

bool h1_should_close(const H1Connection& c) { return c.engine.should_close; }

bool h1_upgrade_value(const H1Connection& c, ByteSlice* value) {
  if (!c.has_upgrade) return false;
  *value = c.upgrade.slice();
  return true;
}

void h1_unparsed(const H1Connection& c, ByteSlice* buffered, ByteSlice* held) {
  *buffered = h1_unparsed_input(c.engine);
  *held = ByteSlice(c.engine.held.ptr, c.engine.held.len);
}

}  // namespace vask
