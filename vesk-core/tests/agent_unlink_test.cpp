/*
 * Checks what unlinking a computer clears, what it keeps and whom it tells. `fill_linked_state`
 * gives a linked agent jobs, printers, secrets, settings and status, then a test unlinks, and
 * `expect_forgotten` and `expect_secrets_gone` compare the result in memory, on disk and in the
 * published snapshot. The user's path calls the service first and then forgets locally; the
 * service's path only forgets locally, marks the status and sends a notice. A session token passed
 * to `forget_link` ties the request to one session, so a late answer from an old session changes
 * nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "agent/unlink.hpp"
#include "agent_linked_fixture.hpp"
#include "fakes/fake_service.hpp"
#include "store/secrets.hpp"

using namespace std::chrono_literals;
using namespace vesk;
using vesk::agent::testing::LinkedAgent;
using vesk::agent::testing::LogCapture;

namespace {

// A secret store that keeps everything but refuses every delete.
class NoDeleteStore final : public store::SecretStore {
 public:
  // The inner store is shared, so values written through this wrapper can also be read from the
  // original store.
  explicit NoDeleteStore(std::shared_ptr<store::SecretStore> inner) : inner_(std::move(inner)) {}
  std::expected<std::optional<std::string>, store::SecretError> get(std::string_view key) override {
    return inner_->get(key);
  }
  std::expected<void, store::SecretError> set(std::string_view key, std::string_view value) override {
    return inner_->set(key, value);
  }
  std::expected<void, store::SecretError> remove(std::string_view) override {
    // Counts the attempt and never reaches the inner store, so the secret stays where it was.
    ++refused;
    return std::unexpected(store::SecretError("Platform secure storage failure: refused"));
  }
  std::string_view name() const override { return "file"; }
  int refused = 0;

 private:
  std::shared_ptr<store::SecretStore> inner_;
};

// No notice arrives within `d`.
bool quiet(rt::BroadcastReceiver<agent::Notice>& rx, std::chrono::milliseconds d) {
  auto got = rx.recv(rt::CancellationToken(), d);
  return !got && got.error().kind == rt::RecvError::Kind::timeout;
}

// Everything a linked agent keeps that unlinking must clear or keep, in one place.
struct LinkedState {
  rt::CancellationToken session;
  rt::CancellationToken job;
  rt::CancellationToken check_a;
  rt::CancellationToken check_b;
};

LinkedState fill_linked_state(LinkedAgent& t) {
  auto& a = *t.agent;
  LinkedState s{t.begin_session(), {}, {}, {}};
  // The job and both printer checks are children of the session, so cancelling the session alone
  // is enough to cancel all three.
  s.job = s.session.child();
  s.check_a = s.session.child();
  s.check_b = s.session.child();
  a.running_jobs.lock()->emplace("j1", s.job);
  a.finished_jobs.lock()->insert("j0");
  {
    // The guard is confined to this block, so the printers are unlocked again before the settings
    // update and the publish below.
    auto printers = a.known_printers.lock();
    agent::KnownPrinter pa;
    pa.config.id = "pa";
    pa.config.name = "Voron";
    pa.check_token = s.check_a;
    agent::KnownPrinter pb;
    pb.config.id = "pb";
    pb.config.name = "Mk4";
    pb.check_token = s.check_b;
    printers->emplace("pa", pa);
    printers->emplace("pb", pb);
  }
  const auto& key = a.paths.server_key;
  EXPECT_TRUE(a.secrets->set(store::printer_key(key, "pa"), R"({"apiKey":"k"})"));
  EXPECT_TRUE(a.secrets->set(store::printer_key(key, "pb"), R"({"password":"p"})"));
  update_settings(a, [](store::Config& c) {
    // This setting belongs to the computer and not to the link, so it must survive unlinking,
    // while the watched job must not.
    c.start_at_login = true;
    c.watched_jobs.push_back({"j1", "pa", "benchy.gcode", 1700000000});
  });
  a.job_reports.lock()->push_back({"j1", api::JobStatus::printing, 0.5, 60, std::nullopt});
  *a.last_scan.lock() = std::vector<api::DiscoveredPrinter>{};
  {
    auto status = a.status.lock();
    status->connection = api::ConnectionState::online;
    status->discovered.push_back({.key = "d1", .name = "Found", .host = "10.0.0.9"});
    status->scanned_once = true;
    status->pairing_error = "denied";
  }
  // A recognisable value, checked later to show that unlinking leaves the report pace alone.
  a.report_interval = 42;
  // Puts the linked state into the snapshot, so the empty lists found after unlinking are a real
  // change and not the starting state.
  agent::publish_status(a);
  return s;
}

// The local result of every unlink, whoever asked for it.
void expect_forgotten(LinkedAgent& t, const LinkedState& s, bool by_server) {
  auto& a = *t.agent;
  EXPECT_FALSE(a.session_token.lock()->has_value());
  EXPECT_TRUE(s.session.is_cancelled());
  EXPECT_TRUE(s.job.is_cancelled());
  EXPECT_TRUE(s.check_a.is_cancelled());
  EXPECT_TRUE(s.check_b.is_cancelled());
  EXPECT_TRUE(a.running_jobs.lock()->empty());
  EXPECT_TRUE(a.known_printers.lock()->empty());
  EXPECT_FALSE(a.api->has_token());
  EXPECT_TRUE(a.job_reports.lock()->empty());
  EXPECT_FALSE(a.last_scan.lock()->has_value());

  // Left alone: finished jobs, the report pace.
  EXPECT_TRUE(a.finished_jobs.lock()->contains("j0"));
  EXPECT_EQ(a.report_interval.load(), 42u);

  const auto saved = t.saved_config();
  EXPECT_EQ(saved.agent_id, std::nullopt);
  EXPECT_EQ(saved.account, std::nullopt);
  EXPECT_TRUE(saved.watched_jobs.empty());
  EXPECT_EQ(saved.start_at_login, std::optional<bool>(true));
  // The parsed settings can't tell a key written as null from one left out, so the raw text is
  // checked for the keys as well.
  std::ifstream in(t.config_file());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"agentId\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"account\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"watchedJobs\": []"), std::string::npos) << text;

  const auto snap = t.snapshot();
  EXPECT_EQ(snap.link, api::LinkState::unlinked);
  EXPECT_EQ(snap.account, std::nullopt);
  EXPECT_EQ(snap.connection, api::ConnectionState::offline);
  EXPECT_TRUE(snap.printers.empty());
  EXPECT_TRUE(snap.discovered.empty());
  EXPECT_FALSE(snap.scanned_once);
  EXPECT_EQ(snap.unlinked_by_server, by_server);
  EXPECT_EQ(snap.active_jobs, 0u);
  EXPECT_EQ(snap.pairing_error, std::optional<std::string>("denied"));  // not unlinking's business
}

// A read that fails and a secret that is absent are different results. The assertion first
// requires the read to succeed, and only then must the value be empty.
void expect_secrets_gone(LinkedAgent& t) {
  const auto& key = t.agent->paths.server_key;
  for (const auto& k : {store::token_key(key), store::printer_key(key, "pa"), store::printer_key(key, "pb")}) {
    auto v = t.secrets->get(k);
    // Being fatal, this leaves the helper before `*v` would be read from a failed result.
    ASSERT_TRUE(v) << k;
    EXPECT_EQ(*v, std::nullopt) << k;
  }
}

}  // namespace

TEST(Unlink, ByTheUserTellsTheServiceThenForgetsEverything) {
  LinkedAgent t;
  ASSERT_TRUE(t.agent);
  LogCapture logs;
  auto notices = t.agent->notices.subscribe();
  const auto s = fill_linked_state(t);

  agent::unlink_this_computer(t.agent);

  const auto posts = t.svc.requests_to("/api/vesk/unlink");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  // The request still carries the token, so the service has to be called before the local
  // forgetting drops it.
  EXPECT_EQ(posts[0].header("Authorization"), std::optional<std::string>("Bearer tok-123"));
  EXPECT_TRUE(posts[0].body.empty());
  EXPECT_TRUE(t.svc.unlinked());
  expect_forgotten(t, s, false);
  expect_secrets_gone(t);
  EXPECT_TRUE(quiet(notices, 50ms));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("couldn't unlink"), std::string::npos) << line;
}

// Whatever the service answers, the local result is the same as after a successful call, and the
// failure shows only as a warning. Even a 401 here counts as the user's own unlink: the server
// flag stays false and no notice is sent.
TEST(Unlink, AFailedServiceCallIsOnlyLogged) {
  struct Case {
    const char* name;
    std::optional<int> status;  // none: the service is gone
    std::string warning_prefix;
  };
  const Case cases[] = {
      {"401", 401, "warning vesk_core::agent: couldn't unlink on the server: this computer was unlinked"},
      {"500", 500, "warning vesk_core::agent: couldn't unlink on the server: server answered 500: busy"},
      {"unreachable", std::nullopt,
       "warning vesk_core::agent: couldn't unlink on the server: can't reach the server: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedAgent t;
    ASSERT_TRUE(t.agent);
    auto notices = t.agent->notices.subscribe();
    const auto s = fill_linked_state(t);
    LogCapture logs;
    if (c.status) {
      t.svc.script("/api/vesk/unlink", {.status = *c.status, .body = "busy", .content_type = "text/plain"});
    } else {
      // With the service stopped, the call fails without any HTTP status.
      t.svc.stop();
    }

    agent::unlink_this_computer(t.agent);

    bool found = false;
    // Only the start of the line is compared, so the reason given after "can't reach the server: "
    // may vary.
    for (const auto& line : logs.lines()) found |= line.starts_with(c.warning_prefix);
    EXPECT_TRUE(found) << "no line starting " << c.warning_prefix;
    expect_forgotten(t, s, false);
    expect_secrets_gone(t);
    EXPECT_TRUE(quiet(notices, 20ms));
  }
}

TEST(Unlink, ByTheServiceMarksTheStatusAndSendsTheNotice) {
  LinkedAgent t;
  ASSERT_TRUE(t.agent);
  auto notices = t.agent->notices.subscribe();
  const auto s = fill_linked_state(t);

  // Passing the session that is current and still live is what lets the call go through; the true
  // result says that this call did the forgetting.
  EXPECT_TRUE(agent::forget_link(*t.agent, agent::UnlinkedBy::server, s.session));

  expect_forgotten(t, s, true);
  expect_secrets_gone(t);
  EXPECT_EQ(t.svc.count("POST", "/api/vesk/unlink"), 0u);  // the service already knows
  auto notice = notices.recv(rt::CancellationToken(), 1s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->title, "This computer was unlinked");
  EXPECT_EQ(notice->body, "Open Quillforge Vesk to link it again.");
  EXPECT_TRUE(quiet(notices, 20ms));
}

// The token must both belong to the agent's current session and be uncancelled. The cases break
// this in turn: no session left, a newer session, a current session that was cancelled, and a live
// token that was never the agent's.
TEST(Unlink, OnlyTheCurrentLiveSessionMayUnlinkForTheService) {
  struct Case {
    const char* name;
    // Changes the agent after the session `old` began; gives the session the stale 401 came from.
    std::function<rt::CancellationToken(LinkedAgent&, rt::CancellationToken old)> after;
    bool linked_after;  // whether a link survives the stale call
  };
  const Case cases[] = {
      {"after the user unlinked",
       [](LinkedAgent& t, rt::CancellationToken old) {
         agent::forget_link(*t.agent, agent::UnlinkedBy::user);
         return old;
       },
       false},
      {"after a new session replaced it",
       [](LinkedAgent& t, rt::CancellationToken old) {
         old.cancel();
         t.begin_session();
         return old;
       },
       true},
      {"from a session the agent's stop cancelled",
       [](LinkedAgent& t, rt::CancellationToken old) {
         // The session is still the agent's current one but no longer live. A 401 arriving during
         // a stop must not cost the user the link.
         t.agent->shutdown_token.cancel();
         return old;
       },
       true},
      {"from a stand-alone token", [](LinkedAgent&, rt::CancellationToken) { return rt::CancellationToken(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedAgent t;
    ASSERT_TRUE(t.agent);
    auto notices = t.agent->notices.subscribe();
    const auto s = fill_linked_state(t);
    const auto stale = c.after(t, s.session);
    // Taken after the case's own change and before the stale call, so any difference afterwards
    // comes from that call.
    const auto before = t.snapshot();

    EXPECT_FALSE(agent::forget_link(*t.agent, agent::UnlinkedBy::server, stale));

    EXPECT_EQ(t.snapshot(), before);
    EXPECT_FALSE(t.snapshot().unlinked_by_server);
    EXPECT_TRUE(quiet(notices, 20ms));
    // The token in memory and the account on disk must agree. Both are gone only in the first
    // case, where the user's own unlink removed them.
    EXPECT_EQ(t.agent->api->has_token(), c.linked_after);
    EXPECT_EQ(t.saved_config().account.has_value(), c.linked_after);
  }
}

TEST(Unlink, TwoOverlappingServiceUnlinksOfOneSessionForgetOnce) {
  LinkedAgent t;
  ASSERT_TRUE(t.agent);
  auto notices = t.agent->notices.subscribe();
  const auto s = fill_linked_state(t);
  EXPECT_TRUE(agent::forget_link(*t.agent, agent::UnlinkedBy::server, s.session));
  // The first call already ended this session, so the second finds nothing to match and returns
  // false, and just one notice goes out.
  EXPECT_FALSE(agent::forget_link(*t.agent, agent::UnlinkedBy::server, s.session));
  EXPECT_TRUE(notices.recv(rt::CancellationToken(), 1s));
  EXPECT_TRUE(quiet(notices, 20ms));
}

TEST(Unlink, WhenAlreadyUnlinkedEveryStepRunsAgain) {
  LinkedAgent t(vesk::agent::testing::short_timings(), false);
  ASSERT_TRUE(t.agent);
  auto notices = t.agent->notices.subscribe();
  // With the file removed first, finding it again below proves that the settings were saved
  // although there was no link to clear.
  std::filesystem::remove(t.config_file());

  // Without a session argument there is no check against the current session, so the steps run
  // even though none exists.
  agent::forget_link(*t.agent, agent::UnlinkedBy::server);

  EXPECT_TRUE(std::filesystem::exists(t.config_file()));
  EXPECT_TRUE(t.snapshot().unlinked_by_server);
  EXPECT_TRUE(notices.recv(rt::CancellationToken(), 1s));
}

TEST(Unlink, RefusedDeletesAndAnUnwritableSettingsFileDontStopTheRest) {
  LinkedAgent t;
  ASSERT_TRUE(t.agent);
  auto refusing = std::make_shared<NoDeleteStore>(t.secrets);
  // Swapped in before the state is filled; writes pass through to the inner store, so the secrets
  // really exist when their deletes are refused.
  t.agent->secrets = refusing;
  const auto s = fill_linked_state(t);
  // config.json can't be written below a plain file.
  const auto blocker = t.home() / "blocker";
  std::ofstream(blocker) << "x";
  // Redirected only after the filling, whose own save therefore still worked. The warning captured
  // below comes from the unlink.
  t.agent->paths.config_dir = blocker / "config";
  LogCapture logs;

  agent::forget_link(*t.agent, agent::UnlinkedBy::user);

  EXPECT_EQ(refusing->refused, 3);  // two printers and the token, each tried once
  EXPECT_TRUE(t.agent->known_printers.lock()->empty());
  EXPECT_FALSE(t.agent->api->has_token());
  {
    // Reads the settings in memory, because the save fails and the file can't show the result.
    auto config = t.agent->config.lock();
    EXPECT_EQ(config->account, std::nullopt);
    EXPECT_EQ(config->agent_id, std::nullopt);
    EXPECT_TRUE(config->watched_jobs.empty());
    EXPECT_EQ(config->start_at_login, std::optional<bool>(true));
  }
  bool warned = false;
  for (const auto& line : logs.lines())
    warned |= line.starts_with("warning vesk_core::agent: couldn't save settings: ");
  EXPECT_TRUE(warned);
  EXPECT_EQ(t.snapshot().link, api::LinkState::unlinked);
  EXPECT_TRUE(s.session.is_cancelled());
}
