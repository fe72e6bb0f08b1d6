// NewSessionTicket writer and reader, the client's ticket list, and the
// process-wide ticket store's replace and drop rules.
#include "tls/session_ticket.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tls/key_schedule.h"
#include "tls/rfc8448_messages.h"
#include "tls/ticket_store.h"
#include "tls/tls_test_support.h"

namespace vask::tls {
namespace {

using namespace testing;

// Takes session tickets through three stages: the message writer and reader, the client's list of
// received tickets, and the store that remembers whose early data is spent. A parsed body yields
// slices, which are either written back into a message or made into a record with its own PSK. The
// store tests use records issued at 1000 ms by default, so each expiry follows from a lifetime in
// seconds. Order matters in both the list and the store: the oldest entry sits at index 0 and goes
// first when there is no room.
TEST(NewSessionTicketTest, TraceTicketReadsAndRewritesByteForByte) {
  const Bytes m = unhex(kNewSessionTicket);
  const Bytes body = body_of(m);
  ParsedNewSessionTicket t;
  ASSERT_EQ(parse_new_session_ticket(slice(body), &t), EngineError::Ok);
  EXPECT_EQ(t.lifetime, 0x1eu);
  EXPECT_EQ(t.age_add, 0xfad6aac5u);
  EXPECT_EQ(hex(t.nonce), "0000");
  EXPECT_EQ(t.ticket.len, 0xb2u);
  EXPECT_TRUE(t.max_early_data_size_present);
  EXPECT_EQ(t.max_early_data_size, 0x400u);

  // Written again from its fields (early_data as max_early_data_size) it is
  // the same message.
  NewSessionTicketFields f;
  f.lifetime = t.lifetime;
  f.age_add = t.age_add;
  f.nonce = t.nonce;
  f.ticket = t.ticket;
  f.max_early_data_size = t.max_early_data_size;
  f.max_early_data_size_present = true;
  ByteBuffer w;
  ASSERT_EQ(write_new_session_ticket(w, f), EngineError::Ok);
  EXPECT_EQ(hex(w), hex(slice(m)));

  // The client's record derives the trace's ticket PSK.
  const Bytes rms = unhex("7df235f2031d2a051287d02b0241b0bfdaf86cc856231f2d5aba46c434ec196c");
  ReceivedTicket r;
  // The PSK is derived from the resumption secret and the ticket's nonce, here two zero bytes, so
  // the same secret with another nonce would give another key.
  ASSERT_EQ(received_ticket_make(t, rms.data(), &r), EngineError::Ok);
  EXPECT_EQ(hex(r.psk, 32), "4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3");
  EXPECT_TRUE(r.psk_present);
  EXPECT_EQ(hex(ByteSlice(r.ticket, r.ticket_len)), hex(t.ticket));
  EXPECT_EQ(hex(ByteSlice(r.extensions, r.extensions_len)), "002a000400000400");
  received_ticket_free(&r);
}

TEST(NewSessionTicketTest, FieldLimits) {
  Bytes ticket_4096(4096, 't'), ticket_4097(4097, 't'), nonce_256(256, 'n'), nonce_255(255, 'n');
  // The total includes the entry's own 4-byte header: exts_of(4088) declares 4084 data bytes
  // (0x0ff4) and fills them with zeros. A total below 4 would wrap the subtraction.
  auto exts_of = [](size_t total) {  // one unknown entry of `total` bytes in all
    Bytes e = {0x00, 0x63, uint8_t((total - 4) >> 8), uint8_t(total - 4)};
    e.resize(total, 0);
    return e;
  };
  // max_early_data_size goes out as an 8-byte early_data entry that counts against the 4096-byte
  // limit on extensions. So 4088 + 8 just fits, 4089 + 8 is one too many, and 4096 fits when
  // nothing is added.
  Bytes ext_4088 = exts_of(4088), ext_4089 = exts_of(4089), ext_4096 = exts_of(4096);
  struct Case {
    const char* name;
    Bytes ticket;
    Bytes nonce;
    Bytes exts;
    bool max_early;
    EngineError want;
  } cases[] = {
      {"4096-byte ticket", ticket_4096, {}, {}, false, EngineError::Ok},
      {"4097-byte ticket", ticket_4097, {}, {}, false, EngineError::EncodingError},
      {"empty ticket", {}, {}, {}, false, EngineError::EncodingError},
      {"255-byte nonce", {1}, nonce_255, {}, false, EngineError::Ok},
      {"256-byte nonce", {1}, nonce_256, {}, false, EngineError::EncodingError},
      {"4088 extension bytes with max_early_data_size", {1}, {}, ext_4088, true, EngineError::Ok},
      {"4089 extension bytes with max_early_data_size", {1}, {}, ext_4089, true, EngineError::EncodingError},
      {"4096 extension bytes alone", {1}, {}, ext_4096, false, EngineError::Ok},
      {"same type twice", {1}, {}, unhex("00630000" "00630000"), false, EngineError::EncodingError},
      {"lone trailing byte", {1}, {}, unhex("0063000000"), false, EngineError::EncodingError},
      {"own early_data with max_early_data_size", {1}, {}, unhex("002a000400000001"), true,
       EngineError::EncodingError},
      {"own early_data alone is sent as is", {1}, {}, unhex("002a000400000001"), false, EngineError::Ok},
  };
  for (const Case& c : cases) {
    NewSessionTicketFields f;
    f.ticket = slice(c.ticket);
    f.nonce = slice(c.nonce);
    f.extensions = slice(c.exts);
    f.max_early_data_size_present = c.max_early;
    // Set even when the flag is false, so those cases also show that a nonzero value is not sent
    // unless the flag asks for it.
    f.max_early_data_size = 7;
    ByteBuffer w;
    EXPECT_EQ(write_new_session_ticket(w, f), c.want) << c.name;
    if (!ok(c.want)) continue;
    ParsedNewSessionTicket p;
    ASSERT_EQ(parse_new_session_ticket(ByteSlice(w.data() + 4, w.size() - 4), &p), EngineError::Ok) << c.name;
    EXPECT_EQ(p.ticket.len, c.ticket.size()) << c.name;
    // An early_data entry passed in as raw extension bytes reads back as present too, just like
    // one written from max_early_data_size.
    EXPECT_EQ(p.max_early_data_size_present, c.max_early || c.name == std::string("own early_data alone is sent as is"))
        << c.name;
  }
}

// Bodies are spelled out field by field: 4 bytes of lifetime, 4 of age_add, a nonce with a 1-byte
// length, then ticket and extensions with 2-byte lengths. The minimal body is thus 4 + 4 + 1 + 3 +
// 2 = 14 bytes. Refusals here are ProtocolViolation, where the writer answers EncodingError for
// bad fields.
TEST(NewSessionTicketTest, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string body;
    bool accept;
  } cases[] = {
      {"minimal", "00000000" "00000000" "00" "0001aa" "0000", true},
      {"eight bytes", "00000000" "00000000", false},
      {"nonce past the end", "00000000" "00000000" "05aa", false},
      {"empty ticket", "00000000" "00000000" "00" "0000" "0000", false},
      {"byte after the extensions", "00000000" "00000000" "00" "0001aa" "0000" "00", false},
      {"early_data of 3 bytes", "00000000" "00000000" "00" "0001aa" "0007" "002a0003000001", false},
      {"early_data twice", "00000000" "00000000" "00" "0001aa" "0010" "002a000400000001" "002a000400000001", false},
      {"unknown extension skipped", "00000000" "00000000" "00" "0001aa" "0005" "0063000100", true},
  };
  for (const Case& c : cases) {
    Bytes b = unhex(c.body);
    ParsedNewSessionTicket p;
    EXPECT_EQ(parse_new_session_ticket(slice(b), &p), c.accept ? EngineError::Ok : EngineError::ProtocolViolation)
        << c.name;
  }
  // 0x1001 is 4097, one over the limit. That many bytes do follow, and the two zeros at the end
  // form an empty extension list, so size is the sole reason to refuse.
  Bytes long_ticket = unhex("00000000" "00000000" "00" "1001");
  long_ticket.resize(long_ticket.size() + 4097, 't');
  long_ticket.push_back(0);
  long_ticket.push_back(0);
  ParsedNewSessionTicket p;
  EXPECT_EQ(parse_new_session_ticket(slice(long_ticket), &p), EngineError::ProtocolViolation);

  const Bytes body = body_of(unhex(kNewSessionTicket));
  // Cuts the body at each point short of its end, empty input included, so that every field's
  // length check is exercised.
  for (size_t n = 0; n < body.size(); ++n)
    EXPECT_EQ(parse_new_session_ticket(ByteSlice(body.data(), n), &p), EngineError::ProtocolViolation) << n;
}

TEST(ReceivedTicketsTest, NinthTicketDropsTheFirst) {
  ReceivedTickets list;
  uint8_t rms[32] = {};
  for (uint8_t i = 0; i < 9; ++i) {
    ParsedNewSessionTicket t;
    // The slice points at the loop counter, which changes on the next pass, so the later check of
    // ticket[0] also shows that the record took a copy.
    t.ticket = ByteSlice(&i, 1);
    t.lifetime = i;
    ReceivedTicket r;
    ASSERT_EQ(received_ticket_make(t, rms, &r), EngineError::Ok);
    list.push(r);
  }
  ASSERT_EQ(list.count(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(list[i].lifetime, i + 1);
    EXPECT_EQ(list[i].ticket[0], i + 1);
  }
}

class TicketStoreTest : public ::testing::Test {
 protected:
  TicketStore store;

  // The record borrows the caller's characters, without the terminating zero, so the string must
  // live until the store has taken it. The PSK is 32 copies of psk_byte, which lets a test tell
  // records apart by psk[0]. Issued at 1000 ms, a lifetime of 10 s ends at 11000 ms.
  static TicketRecord record(const char* ticket, uint32_t lifetime, uint8_t psk_byte) {
    TicketRecord r;
    r.ticket = ByteSlice(ticket, std::strlen(ticket));
    r.lifetime = lifetime;
    r.issue_time_ms = 1000;
    r.age_add = 5;
    std::memset(r.psk, psk_byte, 32);
    return r;
  }
};

TEST_F(TicketStoreTest, LifetimeZeroIsNotStored) {
  ASSERT_EQ(store.record(record("a", 0, 1)), EngineError::Ok);
  EXPECT_EQ(store.count(), 0u);
}

// The ticket bytes act as the key: recording "a" again overwrites lifetime, issue time, PSK and
// early data size at its old index, while the used mark survives.
TEST_F(TicketStoreTest, SameBytesReplaceInPlaceAndKeepUsed) {
  ASSERT_EQ(store.record(record("a", 10, 1)), EngineError::Ok);
  ASSERT_EQ(store.record(record("b", 10, 2)), EngineError::Ok);
  ASSERT_EQ(store.mark_used(0), EngineError::Ok);
  TicketRecord again = record("a", 20, 3);
  again.max_early_data_size = 100;
  again.max_early_data_size_present = true;
  again.issue_time_ms = 5000;
  ASSERT_EQ(store.record(again), EngineError::Ok);
  ASSERT_EQ(store.count(), 2u);
  const StoredTicket& e = store.entry(0);
  EXPECT_EQ(e.ticket_bytes().view(), "a");
  EXPECT_EQ(e.lifetime, 20u);
  EXPECT_EQ(e.issue_time_ms, 5000u);
  EXPECT_EQ(e.psk[0], 3);
  EXPECT_TRUE(e.max_early_data_size_present);
  EXPECT_TRUE(e.used) << "issuing the bytes again must not allow their early data again";
  EXPECT_EQ(store.entry(1).ticket_bytes().view(), "b");

  // Replacing without max_early_data_size clears it.
  ASSERT_EQ(store.record(record("a", 20, 4)), EngineError::Ok);
  EXPECT_FALSE(store.entry(0).max_early_data_size_present);
  EXPECT_EQ(store.entry(0).max_early_data_size, 0u);
}

// The store holds 64 entries. t0 to t64 make 65, so t0 falls out, t1 moves to index 0 and t64
// lands at 63.
TEST_F(TicketStoreTest, SixtyFifthTicketDropsTheOldest) {
  char name[8];
  for (int i = 0; i < 65; ++i) {
    std::snprintf(name, sizeof name, "t%d", i);
    ASSERT_EQ(store.record(record(name, 10, uint8_t(i))), EngineError::Ok);
  }
  ASSERT_EQ(store.count(), 64u);
  EXPECT_EQ(store.entry(0).ticket_bytes().view(), "t1");
  EXPECT_EQ(store.entry(63).ticket_bytes().view(), "t64");
  EXPECT_EQ(store.entry(63).psk[0], 64);
  // The first ticket is gone: issuing it again appends rather than replaces.
  ASSERT_EQ(store.record(record("t0", 10, 99)), EngineError::Ok);
  EXPECT_EQ(store.entry(0).ticket_bytes().view(), "t2");
  EXPECT_EQ(store.entry(63).ticket_bytes().view(), "t0");
}

// The store has to remember spent ticket bytes apart from its entries, since the entry that
// carried the mark is gone when the bytes return.
TEST_F(TicketStoreTest, EarlyDataOnceForTheLifeOfTheStore) {
  // However the entry left the store (dropped as the oldest, or expired),
  // the same ticket bytes issued later carry no early data.
  struct Case {
    const char* name;
    void (*lose_entry)(TicketStore& store);
  } cases[] = {
      {"dropped as the oldest",
       [](TicketStore& s) {
         char name[8];
         // With "spent" already stored, x0 to x62 fill the 64 places and x63 pushes it out.
         for (int i = 0; i < 64; ++i) {
           std::snprintf(name, sizeof name, "x%d", i);
           ASSERT_EQ(s.record(record(name, 10, 1)), EngineError::Ok);
         }
       }},
      {"expired", [](TicketStore& s) { s.drop_expired(1000 + 10 * 1000 + 1); }},
  };
  for (const Case& c : cases) {
    TicketStore s;
    ASSERT_EQ(s.record(record("spent", 10, 1)), EngineError::Ok);
    ASSERT_EQ(s.mark_used(0), EngineError::Ok);
    c.lose_entry(s);
    // Proves the entry is gone; otherwise the next record would replace it in place, a case
    // another test already covers.
    for (size_t i = 0; i < s.count(); ++i) ASSERT_NE(s.entry(i).ticket_bytes().view(), "spent") << c.name;
    TicketRecord again = record("spent", 10, 2);
    again.issue_time_ms = 50000;
    ASSERT_EQ(s.record(again), EngineError::Ok);
    const StoredTicket& e = s.entry(s.count() - 1);
    ASSERT_EQ(e.ticket_bytes().view(), "spent") << c.name;
    EXPECT_TRUE(e.used) << c.name;
    // A ticket not seen before is the control: a store that marked each new entry as used would
    // fail here.
    ASSERT_EQ(s.record(record("fresh", 10, 3)), EngineError::Ok);
    EXPECT_FALSE(s.entry(s.count() - 1).used) << c.name;
  }
}

TEST_F(TicketStoreTest, ExpiredTicketsAreDropped) {
  TicketRecord future = record("future", 1, 3);
  // With the issue time ahead of the clock, an unsigned "now minus issued" would wrap to a huge
  // age, yet this ticket must stay.
  future.issue_time_ms = 9000000;  // another clock, ahead of ours
  ASSERT_EQ(store.record(future), EngineError::Ok);
  ASSERT_EQ(store.record(record("short", 1, 1)), EngineError::Ok);  // issued at 1000 ms, 1 s
  ASSERT_EQ(store.record(record("long", 100, 2)), EngineError::Ok);
  // Dropping an entry shifts the later indexes but not their serials: "long" moves from 2 to 1 and
  // keeps this value.
  const uint64_t serial_of_long = store.entry(2).serial;
  store.drop_expired(2000);  // exactly at the end of its lifetime: still usable
  EXPECT_EQ(store.count(), 3u);
  store.drop_expired(2001);
  ASSERT_EQ(store.count(), 2u);
  EXPECT_EQ(store.entry(0).ticket_bytes().view(), "future");
  EXPECT_EQ(store.entry(1).ticket_bytes().view(), "long");
  EXPECT_EQ(store.entry(1).serial, serial_of_long);
  // The freed slot keeps nothing of the dropped ticket's secret.
  const StoredTicket& freed = store.entries()[2];
  // "long" has moved down out of this slot, so a pointer left here would still name a buffer that
  // the slot has no claim to.
  EXPECT_EQ(freed.ticket, nullptr);
  EXPECT_EQ(hex(freed.psk, 32), std::string(64, '0'));
  // Recording at a later time drops what has expired by then.
  ASSERT_EQ(store.record(record("late", 10, 4)), EngineError::Ok);
  TicketRecord later = record("later", 10, 5);
  // This is 101001 ms, one past the end of "long" at 101000 and well past "late" at 11000.
  // "future", issued at 9000000, still lies ahead and stays.
  later.issue_time_ms = 1000 + 100 * 1000 + 1;
  ASSERT_EQ(store.record(later), EngineError::Ok);
  std::vector<std::string_view> left;
  for (size_t i = 0; i < store.count(); ++i) left.push_back(store.entry(i).ticket_bytes().view());
  EXPECT_EQ(left, (std::vector<std::string_view>{"future", "later"}));
}

// Compares addresses rather than contents, so two separate stores that happen to be equal would
// fail.
TEST(ProcessTicketStoreTest, OneStorePerProcess) { EXPECT_EQ(&process_ticket_store(), &process_ticket_store()); }

}  // namespace
}  // namespace vask::tls
