// Drives an H1Engine the way the binding does and renders its events as
// text, so tests compare whole exchanges in one line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.h"
#include "common/engine_event.h"
#include "http1/h1_engine.h"
#include "http1/h1_parser.h"
#include "http1/receive_buffer.h"

namespace vask::test {

inline std::string str(ByteSlice s) { return std::string(s.view()); }

inline std::string render_fields(FieldList fl) {
  std::string out;
  for (const Field& f : fl) {
    if (!out.empty()) out += ",";
    out += str(f.name_slice()) + ":" + str(f.value_slice());
  }
  return out;
}

inline std::string render(const EngineEvent& ev) {
  switch (ev.kind) {
    case h1_kind::Request: {
      const RequestPayload& r = ev.request;
      std::string s = "REQ " + str(r.method) + " " + str(r.target) + " " + str(r.version) + " [" +
                      render_fields(r.fields) + "]";
      if (r.expect_continue) s += " expect";
      if (r.end_stream) s += " end";
      return s;
    }
    case h1_kind::Response: {
      const ResponsePayload& r = ev.response;
      return "RESP " + std::to_string(r.status) + " " + str(r.version) + " '" + str(r.reason) + "' [" +
             render_fields(r.fields) + "]";
    }
    case h1_kind::Data:
      return "DATA " + str(ev.data.bytes);
    case h1_kind::EndOfMessage:
      return "EOM [" + render_fields(ev.end_of_message.trailers) + "]";
    case h1_kind::ConnectionClosed:
      return "CLOSED";
    case h1_kind::NeedData:
      return "NEED";
  }
  return "?";
}

// An engine that is initialised and torn down with the test.
struct Engine {
  H1Engine e;
  explicit Engine(bool is_client = false) { init_h1_engine(e, is_client); }
  ~Engine() { deinit_h1_engine(e); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

struct Run {
  std::vector<std::string> events;  // adjacent DATA pieces are merged
  EngineError error = EngineError::Ok;

  std::string joined() const {
    std::string s;
    for (const std::string& ev : events) s += (s.empty() ? "" : " | ") + ev;
    if (!ok(error)) s += std::string(s.empty() ? "" : " | ") + "ERR " + engine_error_name(error);
    return s;
  }
};

// Pulls events until NEED_DATA, CLOSED or an error; after a finished
// message (state Done) starts the next cycle when `cycle` is set.
inline bool drain(H1Engine& e, Run& run, bool cycle) {
  for (int guard = 0; guard < 100000; ++guard) {
    EngineEvent ev;
    EngineError err = next_h1_event(e, &ev);
    if (!ok(err)) {
      run.error = err;
      return false;
    }
    if (ev.kind == h1_kind::NeedData) {
      if (cycle && e.state == H1ReceiveState::Done) {
        reset_h1_cycle(e);
        continue;
      }
      return true;
    }
    std::string r = render(ev);
    if (ev.kind == h1_kind::Data && !run.events.empty() && run.events.back().rfind("DATA ", 0) == 0) {
      run.events.back() += r.substr(5);
    } else {
      run.events.push_back(r);
    }
    if (ev.kind == h1_kind::ConnectionClosed) return false;
  }
  return false;
}

// Feeds `input` in pieces cut at `cuts` (ascending offsets), draining after
// each piece, then signals end of input when `eof` is set.
inline Run feed(H1Engine& e, std::string_view input, const std::vector<size_t>& cuts, bool eof, bool cycle = true) {
  Run run;
  size_t start = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t end : ends) {
    if (end < start) continue;
    std::string_view piece = input.substr(start, end - start);
    start = end;
    if (piece.empty()) continue;
    EngineError err = buffer_h1_input(e, ByteSlice(piece));
    if (!ok(err)) {
      run.error = err;
      return run;
    }
    if (!drain(e, run, cycle)) return run;
  }
  if (eof) {
    EngineError err = buffer_h1_input(e, ByteSlice());
    if (!ok(err)) {
      run.error = err;
      return run;
    }
    drain(e, run, cycle);
  }
  return run;
}

inline std::string parse_all(std::string_view input, bool is_client = false, bool eof = false) {
  Engine eng(is_client);
  return feed(eng.e, input, {}, eof).joined();
}

}  // namespace vask::test
