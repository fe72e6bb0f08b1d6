// The handshake's records that carry keys, seeds, PSKs or key-schedule
// secrets leave nothing behind when they end, wherever a copy of them lives
// (the stack, a connection, the ticket store).
#include <gtest/gtest.h>

#include "crypto/wipe_check.h"
#include "tls/handshake_config.h"
#include "tls/key_schedule.h"
#include "tls/psk_selection.h"
#include "tls/server_flight.h"
#include "tls/session_ticket.h"
#include "tls/ticket_store.h"

namespace vask::tls {
namespace {

using crypto::testing::ending_wipes;

TEST(SecretsWiped, RecordsHoldingSecretsEndZeroed) {
  struct Case {
    const char* name;
    bool wiped;
  } cases[] = {
      {"ServerHandshakeConfig (signing key, configured PSK, ephemeral seed)", ending_wipes<ServerHandshakeConfig>()},
      {"ClientHandshakeConfig (ephemeral seed, resumption PSK)", ending_wipes<ClientHandshakeConfig>()},
      {"ResumptionOptions (PSK)", ending_wipes<ResumptionOptions>()},
      {"HandshakeSecrets", ending_wipes<HandshakeSecrets>()},
      {"ApplicationTrafficSecrets", ending_wipes<ApplicationTrafficSecrets>()},
      {"ServerFlightInput (PSK)", ending_wipes<ServerFlightInput>()},
      {"ServerFlightResult (traffic secrets)", ending_wipes<ServerFlightResult>()},
      {"PskSelection (PSK)", ending_wipes<PskSelection>()},
      {"TicketRecord (PSK)", ending_wipes<TicketRecord>()},
      {"IssuedTicketPsk", ending_wipes<IssuedTicketPsk>()},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.wiped) << c.name;
}

}  // namespace
}  // namespace vask::tls
