/*
 * Drives H1Connection as its binding would: bytes go in, events are drained, commands are issued
 * and the pending output is taken. Retain and release hooks count references to each input object,
 * so the tests can tell when a held body is let go. Other tests follow the close decision through
 * a request and its response, and check that misplaced commands are refused. A new exchange begins
 * only after h1_start_next_cycle succeeds.
 */
#include "http1/h1_connection.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vask {
namespace {

// Counts how often the record retains and releases each input object.
std::map<void*, int> g_refs;
void retain(void* o) { ++g_refs[o]; }
// Goes below zero on an extra release, so a count of exactly 0 rules out both a leak and a double
// release.
void release(void* o) { --g_refs[o]; }

// Owns one connection for the length of a test and destroys it at the end. Copying is disabled
// because two owners would destroy the same connection.
struct Record {
  H1Connection* c;
  explicit Record(bool client) : c(create_h1_connection(client, H1InputHooks{retain, release})) {
    // The counts are global, so each new record starts them afresh.
    g_refs.clear();
  }
  ~Record() { destroy_h1_connection(c); }
  Record(const Record&) = delete;
  H1Connection& operator*() { return *c; }

  // Feeds `bytes` as the whole of a caller's object (so it may be held).
  EngineError feed(const std::string& bytes) { return h1_receive(*c, ByteSlice(bytes), (void*)&bytes); }

  // Every event until NeedData, as short strings; held objects handed back
  // are released as the binding does.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (;;) {
      H1EventResult r = h1_next_event(*c);
      std::string s;
      if (!ok(r.error)) {
        s = std::string("error ") + engine_error_name(r.error);
      } else {
        switch (r.event.kind) {
          case h1_kind::NeedData: break;
          case h1_kind::Request: s = "req " + std::string(r.event.request.target.view()); break;
          case h1_kind::Response: s = "resp " + std::to_string(r.event.response.status); break;
          case h1_kind::Data:
            s = std::string(r.whole_body ? "whole " : "data ") + std::string(r.event.data.bytes.view());
            break;
          case h1_kind::EndOfMessage: s = "end"; break;
          case h1_kind::ConnectionClosed: s = "closed"; break;
        }
      }
      // Must come after s has been built: the event's bytes may lie in the object being released,
      // and s holds its own copy.
      if (r.release_after != nullptr) release(r.release_after);
      // NeedData is the one kind that leaves s empty, so it ends the list without adding an entry.
      if (s.empty()) return out;
      out.push_back(s);
      // An error is kept as the last entry, and draining stops there.
      if (!ok(r.error)) return out;
    }
  }
  std::string take() {
    // Copied before h1_output_taken tells the connection that the output has been consumed.
    std::string s(h1_pending_output(*c).view());
    h1_output_taken(*c);
    return s;
  }
};

// Body bytes are held by reference and handed out whole; what follows a
// body inside the same input is copied before the reference goes.
TEST(H1Connection, HeldInputIsReleasedExactlyOnce) {
  Record server(false);
  ASSERT_EQ(server.feed("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n"), EngineError::Ok);
  EXPECT_EQ(server.events(), (std::vector<std::string>{"req /a"}));
  // A named string, because the connection may refer to it after feed returns and its address is
  // the key in g_refs.
  std::string body = "hello";
  ASSERT_EQ(server.feed(body), EngineError::Ok);
  EXPECT_EQ(g_refs[(void*)&body], 1);
  EXPECT_EQ(server.events(), (std::vector<std::string>{"whole hello", "end"}));
  EXPECT_EQ(g_refs[(void*)&body], 0);

  ASSERT_TRUE(h1_start_next_cycle(*server));
  ASSERT_EQ(server.feed("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n"), EngineError::Ok);
  server.events();
  // Only "abc" belongs to the body, so the piece is reported as data and not as whole. The request
  // behind it stays unreported until the next cycle, and must by then come from a copy, since the
  // count for tail is already 0.
  std::string tail = "abcGET /c HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(server.feed(tail), EngineError::Ok);
  EXPECT_EQ(server.events(), (std::vector<std::string>{"data abc", "end"}));
  EXPECT_EQ(g_refs[(void*)&tail], 0);
  ASSERT_TRUE(h1_start_next_cycle(*server));
  EXPECT_EQ(server.events(), (std::vector<std::string>{"req /c"}));

  // A hold still in place when the record goes is released with it.
  ASSERT_TRUE(h1_start_next_cycle(*server));
  ASSERT_EQ(server.feed("PUT /d HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n"), EngineError::Ok);
  server.events();
  std::string unread = "unread";
  ASSERT_EQ(server.feed(unread), EngineError::Ok);
  destroy_h1_connection(server.c);
  // Cleared so that the destructor does not destroy the same connection a second time.
  server.c = nullptr;
  EXPECT_EQ(g_refs[(void*)&unread], 0);
}

// Each exchange's close decision: the request's, then what the response
// says about it.
TEST(H1Connection, CloseDecisionsOfTheKeepAliveCycle) {
  // The head field is the exact output expected, including what the connection adds itself. With
  // no length given, the HTTP/1.1 exchange gains Content-Length: 0, while the HTTP/1.0 one gains
  // Connection: close despite the client's keep-alive.
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::pair<std::string, std::string>> response_fields;
    bool closes;
    std::string head;
  } cases[] = {
      {"keep-alive", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", {{"Content-Length", "0"}}, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"the request closes", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", {{"Content-Length", "0"}},
       true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"the response closes", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", {{"Connection", "close"}}, true,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"an HTTP/1.0 body ends by closing", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {}, true,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record server(false);
    // A null owner means there is no object to hold.
    ASSERT_EQ(h1_receive(*server, ByteSlice(c.request), nullptr), EngineError::Ok);
    server.events();
    std::vector<Field> fields;
    // Binding by reference makes the slices refer to the strings in the table, which outlive the
    // send call.
    for (auto& [n, v] : c.response_fields) fields.push_back(Field::of(ByteSlice(n), ByteSlice(v)));
    ASSERT_EQ(h1_send_response(*server, 200, FieldList{fields.data(), fields.size()}), EngineError::Ok);
    ASSERT_EQ(h1_end_message(*server, FieldList{}), EngineError::Ok);
    EXPECT_EQ(server.take(), c.head);
    EXPECT_EQ(h1_should_close(*server), c.closes);
    ASSERT_TRUE(h1_start_next_cycle(*server));
    // The close decision belongs to one exchange, so the new cycle starts without it.
    EXPECT_FALSE(h1_should_close(*server));
  }
}

TEST(H1Connection, CommandsOfTheOtherRoleAndEarlyCyclesChangeNothing) {
  Record server(false), client(true);
  EXPECT_EQ(h1_send_request(*server, ByteSlice("GET"), ByteSlice("/"), ByteSlice("1.1"), FieldList{}),
            EngineError::WrongRole);
  EXPECT_EQ(h1_send_response(*client, 200, FieldList{}), EngineError::WrongRole);
  // A refused command must leave nothing in the output.
  EXPECT_EQ(server.take(), "");
  EXPECT_EQ(client.take(), "");

  ASSERT_EQ(h1_send_request(*client, ByteSlice("HEAD"), ByteSlice("/"), ByteSlice("1.1"), FieldList{}),
            EngineError::Ok);
  // The blank line that ends the head is left out on purpose, so the response is still incomplete.
  ASSERT_EQ(h1_receive(*client, ByteSlice("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n"), nullptr), EngineError::Ok);
  client.events();
  EXPECT_FALSE(h1_start_next_cycle(*client));  // the head is not complete yet
  ASSERT_EQ(h1_receive(*client, ByteSlice("Upgrade: x\r\n\r\n"), nullptr), EngineError::Ok);
  // Framed by the HEAD it answers: no body follows.
  EXPECT_EQ(client.events(), (std::vector<std::string>{"resp 200", "end"}));
  EXPECT_TRUE(h1_start_next_cycle(*client));
}

}  // namespace
}  // namespace vask
