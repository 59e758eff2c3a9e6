// Pairing against a link that exists or comes about meanwhile: a second pairing never replaces
// the session under running work, and Cancel and the approval agree on how an attempt ended.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/pairing.hpp"
#include "agent_linked_fixture.hpp"
#include "agent_scan_stub.hpp"
#include "store/secrets.hpp"

using namespace std::chrono_literals;
using namespace vesk;
using vesk::agent::testing::eventually;
using vesk::agent::testing::LinkedAgent;

namespace {

constexpr auto kSecond = 20ms;  // one second of the service's expiresIn and interval

rt::Timings pairing_timings() {
  auto t = vesk::agent::testing::short_timings();
  t.pairing_second = kSecond;
  t.report_settle = 10ms;
  return t;
}

}  // namespace

TEST(PairingRaces, PairingWhileLinkedIsRefusedAndTheSessionGoesOn) {
  LinkedAgent la(pairing_timings());
  la.agent->scan_sources = vesk::agent::testing::stub_scan_sources();
  const auto session = la.begin_session();
  const auto before = la.snapshot();

  auto got = agent::begin_pairing(la.agent);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "This computer is already linked. Unlink it first.");
  EXPECT_EQ(la.svc.count("POST", "/api/vesk/pair"), 0u);
  EXPECT_FALSE(session.is_cancelled());
  ASSERT_TRUE(la.agent->session_token.lock()->has_value());
  EXPECT_TRUE(la.agent->session_token.lock()->value().same_as(session));
  const auto after = la.snapshot();
  EXPECT_EQ(after.link, api::LinkState::linked);
  EXPECT_EQ(after.pairing, std::nullopt);
  EXPECT_EQ(after.account, before.account);
  EXPECT_EQ(la.saved_config().account, std::optional(api::Account{"Ada"}));
}

// The approval has kept the token and goes on to link while the user presses Cancel: what the
// status shows right after Cancel is how the attempt ended, also once the approval is through.
TEST(PairingRaces, CancelAndTheApprovalAgreeOnHowTheAttemptEnded) {
  LinkedAgent t(pairing_timings(), false);
  t.agent->scan_sources = vesk::agent::testing::stub_scan_sources();
  ASSERT_TRUE(agent::begin_pairing(t.agent));
  api::LinkState after_cancel{};
  {
    // The settings are held, so the approval stops where it writes them.
    auto config = t.agent->config.lock();
    t.svc.approve("agent-9", "tok-new", "Grace");
    const auto key = store::token_key(t.agent->paths.server_key);
    EXPECT_TRUE(eventually(
        [&] {
          auto kept = t.secrets->get(key);
          return kept && *kept;
        },
        5s));
    std::this_thread::sleep_for(100ms);  // past the token's store, at the settings
    agent::cancel_pairing(*t.agent);
    after_cancel = t.agent->status.lock()->link;
  }
  // However the two went, the approval is through (or has given up) by now.
  std::this_thread::sleep_for(300ms);
  const auto link = t.agent->status.lock()->link;
  EXPECT_EQ(link, after_cancel) << "Cancel showed one ending, the approval made another";
  if (link == api::LinkState::linked) {
    EXPECT_TRUE(t.agent->api->has_token());
    EXPECT_TRUE(t.agent->session_token.lock()->has_value());
    EXPECT_EQ(t.saved_config().account, std::optional(api::Account{"Grace"}));
  } else {
    EXPECT_EQ(link, api::LinkState::unlinked);
    EXPECT_FALSE(t.agent->api->has_token());
    EXPECT_FALSE(t.agent->session_token.lock()->has_value());
    EXPECT_EQ(t.saved_config().account, std::nullopt);
  }
  agent::cancel_pairing(*t.agent);
}
