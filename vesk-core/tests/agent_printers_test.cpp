#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "adapters/factory.hpp"
#include "agent/printers.hpp"
#include "fakes/fake_printers.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

using namespace std::chrono_literals;
using namespace vesk;
using adapters::AdapterStatus;
using api::PrinterKind;
using api::PrinterState;
namespace fs = std::filesystem;

namespace {

// Builds an agent around a temporary directory and ends its background work on destruction. Fakes
// declared after it in a test are destroyed first, so checks may still be running when their
// printer goes away.
struct TestAgent {
  std::shared_ptr<agent::AgentShared> agent = std::make_shared<agent::AgentShared>();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  fs::path dir;

  explicit TestAgent(const std::string& name) {
    // The process id keeps test processes running at the same time apart; remove_all then clears
    // anything left under the same name, so secrets start empty.
    dir = fs::temp_directory_path() / fmt::format("vesk-printers-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto& a = *agent;
    a.server = "https://q.example";
    a.paths.server_key = "q.example";
    a.paths.config_dir = dir;
    a.secrets = std::make_shared<store::FileStore>(dir / "secrets.json");
    a.http = adapters::make_printer_http_client();
    a.adapters = std::make_shared<adapters::DefaultAdapterFactory>(dir / "jobs", a.http, nullptr);
    a.clock = clock;
    a.timings.printer_status_bound = 2s;
    a.timings.printer_poll_busy = 30ms;
    // The idle wait is longer than the 5 s the tests wait for anything, so a second poll of an
    // idle printer cannot disturb version or request counts. The busy and approval waits are short
    // enough to see several rounds in one test.
    a.timings.printer_poll_idle = 10s;
    a.timings.approval_poll = 20ms;
    a.timings.approval_retry = 150ms;
    a.timings.printer_request = 2s;
    a.status.lock()->link = api::LinkState::linked;
    *a.session_token.lock() = rt::CancellationToken();
  }
  ~TestAgent() {
    // Cancel first, then wait for the tasks, then delete: a task still running could otherwise use
    // the directory while it is being removed.
    if (auto s = agent->session_token.get()) s->cancel();
    EXPECT_TRUE(rt::wait_for_no_tasks(5s));
    fs::remove_all(dir);
  }

  // Returns a copy made under the lock, so the caller can inspect it while checks go on. The copy
  // does not follow later changes; call again for the current record.
  std::optional<agent::KnownPrinter> record(const std::string& id) {
    auto p = agent->known_printers.lock();
    auto it = p->find(id);
    if (it == p->end()) return std::nullopt;
    return it->second;
  }
  // Waits (at most 5 s) until the printer's status satisfies `pred`.
  template <class Pred>
  bool wait_status(const std::string& id, Pred pred) {
    for (int i = 0; i < 500; ++i) {
      // An id that is not known counts as not there yet and is tried again. The predicate gets a
      // copy, so it runs without holding the lock on the printers.
      if (auto r = record(id); r && pred(r->status)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

api::PrinterConfig config(std::string id, PrinterKind kind, std::string host, std::optional<std::uint16_t> port) {
  api::PrinterConfig c;
  c.id = std::move(id);
  c.kind = kind;
  // Reads c.id because the parameter id has already been moved from.
  c.name = "Printer " + c.id;
  c.host = std::move(host);
  c.port = port;
  return c;
}

AdapterStatus with_state(PrinterState s) {
  AdapterStatus st;
  st.state = s;
  return st;
}

std::size_t count_requests(const fakes::FakePrinter& f, std::string_view method, std::string_view path) {
  std::size_t n = 0;
  // Each comparison adds 0 or 1, so only requests matching both method and path count. The path
  // must match exactly, in its encoded form.
  for (const auto& r : f.requests()) n += r.method == method && r.path == path;
  return n;
}

}  // namespace

TEST(PrinterStatus, UnreachableNoticeAtMostOncePerHourAndOnlyAfterReachable) {
  TestAgent t("notice");
  auto& a = *t.agent;
  a.known_printers.lock()->emplace("p", agent::KnownPrinter{agent::offline_status("Checking"),
                                                            config("p", PrinterKind::moonraker, "10.0.0.1", {})});
  auto rx = a.notices.subscribe();
  // Empties the queue and returns how many notices were in it; a 1 ms wait without one ends the
  // loop. Each call therefore counts only what came since the previous call.
  auto notices = [&] {
    int n = 0;
    while (auto got = rx.recv(rt::CancellationToken(), 1ms)) {
      EXPECT_EQ(got->title, "Couldn't reach Printer p");
      EXPECT_EQ(got->body, "Check that it's on and on the same network as this computer.");
      ++n;
    }
    return n;
  };
  // The record starts offline, so going from one offline message to another is no loss of contact
  // and gives no notice.
  agent::set_printer_status(a, "p", agent::offline_status("can't reach the printer: refused"));
  EXPECT_EQ(notices(), 0) << "never reachable";
  // Each advance is relative to the step before. Notices come at 0 s and 3601 s; those at 600 s
  // and 3600 s are held back, so more than 3600 s must pass. The held-back ones do not restart the
  // hour, or 3601 s would be silent too. The last step, at 3661 s, is only 60 s after the second
  // notice.
  struct Step {
    std::chrono::seconds advance;
    int notices_when_offline;
  } steps[] = {{0s, 1}, {600s, 0}, {3000s, 0} /* exactly 3600 s after the first */, {1s, 1}, {60s, 0}};
  for (const auto& s : steps) {
    t.clock->advance(s.advance);
    // Going idle first makes the printer reachable again, so the next offline status is a real
    // loss of contact and only the hour limit decides about the notice.
    agent::set_printer_status(a, "p", with_state(PrinterState::idle));
    agent::set_printer_status(a, "p", agent::offline_status("gone"));
    agent::set_printer_status(a, "p", agent::offline_status("still gone"));  // already offline: no notice
    EXPECT_EQ(notices(), s.notices_when_offline) << s.advance.count();
  }
  // A late status for a printer that is not in the map must not create a record for it.
  agent::set_printer_status(a, "unknown", with_state(PrinterState::idle));  // dropped
  EXPECT_FALSE(t.record("unknown").has_value());
}

TEST(PrinterStatus, PublishesOnlyOnChange) {
  TestAgent t("publish");
  auto& a = *t.agent;
  a.known_printers.lock()->emplace("p", agent::KnownPrinter{with_state(PrinterState::idle),
                                                            config("p", PrinterKind::moonraker, "10.0.0.1", {})});
  // Publishes the inserted record first, so the version taken next is a baseline that already
  // includes it. Without this, the first status call could raise the version for that reason
  // alone.
  agent::publish_status(a);
  const auto v = a.state_tx.version();
  // An equal status must neither raise the version nor wake the reporter; the change to printing
  // below must do both.
  agent::set_printer_status(a, "p", with_state(PrinterState::idle));
  EXPECT_EQ(a.state_tx.version(), v);
  EXPECT_FALSE(a.report_wake.has_permit());
  agent::set_printer_status(a, "p", with_state(PrinterState::printing));
  EXPECT_GT(a.state_tx.version(), v);
  EXPECT_TRUE(a.report_wake.has_permit());
}

TEST(PrinterCredentials, SaveLoadAndUnreadableEntries) {
  TestAgent t("creds");
  auto& s = *t.agent->secrets;
  api::Credentials c;
  c.username = "maker";
  c.password = "pw";
  ASSERT_TRUE(agent::save_printer_credentials(s, "q.example", "p1", c).has_value());
  EXPECT_EQ(s.get("q.example/printer/p1").value(), R"({"username":"maker","password":"pw"})");
  EXPECT_EQ(agent::load_printer_credentials(s, "q.example", "p1"), c);
  struct Case {
    const char* text;
    std::optional<api::Credentials> want;
  } cases[] = {{"{}", api::Credentials{}},
               {"  {\"apiKey\":\"k\"} \n", api::Credentials{"k", {}, {}}},
               {"not json", std::nullopt},
               {"{} {}", std::nullopt},
               {"[1]", std::nullopt}};
  for (const auto& k : cases) {
    ASSERT_TRUE(s.set("q.example/printer/x", k.text).has_value());
    EXPECT_EQ(agent::load_printer_credentials(s, "q.example", "x"), k.want) << k.text;
  }
  EXPECT_FALSE(agent::load_printer_credentials(s, "q.example", "missing").has_value());
}

TEST(KnownPrinters, UpsertKeepsAnUnchangedPrinterAndRestartsOnChangeOrForce) {
  TestAgent t("upsert");
  fakes::FakeMoonraker printer;
  auto cfg = config("m", PrinterKind::moonraker, printer.host(), printer.port());
  agent::upsert_printer(t.agent, cfg, agent::Upsert::if_changed);
  ASSERT_TRUE(t.wait_status("m", [](const AdapterStatus& s) { return s.state == PrinterState::idle; }));
  const auto first = t.record("m").value();
  EXPECT_TRUE(first.was_reachable);
  const auto version = t.agent->state_tx.version();

  agent::upsert_printer(t.agent, cfg, agent::Upsert::if_changed);  // unchanged: nothing happens
  auto same = t.record("m").value();
  EXPECT_TRUE(same.check_token.same_as(first.check_token));
  EXPECT_FALSE(first.check_token.is_cancelled());
  EXPECT_TRUE(same.was_reachable);
  EXPECT_EQ(t.agent->state_tx.version(), version);

  agent::upsert_printer(t.agent, cfg, agent::Upsert::always);  // forced: a new record and a new check
  auto forced = t.record("m").value();
  EXPECT_TRUE(first.check_token.is_cancelled());
  EXPECT_FALSE(forced.check_token.same_as(first.check_token));
  EXPECT_FALSE(forced.was_reachable);

  // Only the port changes: the check now asks the new address.
  fakes::FakeMoonraker second;
  auto moved = cfg;
  moved.port = second.port();
  agent::upsert_printer(t.agent, moved, agent::Upsert::if_changed);
  EXPECT_TRUE(forced.check_token.is_cancelled());
  EXPECT_TRUE(second.wait_for_requests(1, 5s));
  EXPECT_EQ(t.record("m")->config.port, second.port());
}

TEST(KnownPrinters, CheckCancelledMidCallStoresNothing) {
  TestAgent t("midcall");
  fakes::FakeMoonraker printer;
  printer.set_answer("GET", "/printer/objects/query", {200, "{}", "application/json", {}, 600ms});
  auto cfg = config("m", PrinterKind::moonraker, printer.host(), printer.port());
  agent::upsert_printer(t.agent, cfg, agent::Upsert::if_changed);
  std::this_thread::sleep_for(100ms);  // the first check is waiting for its answer
  agent::upsert_printer(t.agent, cfg, agent::Upsert::always);
  // The old check's aborted call must not show as the new record's status.
  for (int i = 0; i < 25; ++i) {
    const auto status = t.record("m")->status;
    ASSERT_EQ(status.message, std::optional<std::string>("Checking")) << i;
    ASSERT_EQ(status, agent::offline_status("Checking")) << i;
    std::this_thread::sleep_for(10ms);
  }
  agent::remove_printer(t.agent, "m");
}

TEST(KnownPrinters, InitialStatusAndFailedFirstCheck) {
  TestAgent t("initial");
  auto rx = t.agent->notices.subscribe();
  // Bambu Connect: idle at once, never asked.
  agent::upsert_printer(t.agent, config("b", PrinterKind::bambu_connect, "10.0.0.5", {}), agent::Upsert::if_changed);
  EXPECT_EQ(t.record("b")->status, AdapterStatus{});
  // A printer nobody answers for: offline with the error text, no notice.
  std::uint16_t closed;
  {
    fakes::FakeMoonraker gone;
    closed = gone.port();
  }
  auto cfg = config("m", PrinterKind::moonraker, "127.0.0.1", closed);
  agent::upsert_printer(t.agent, cfg, agent::Upsert::if_changed);
  EXPECT_EQ(t.record("m")->status, agent::offline_status("Checking"));
  ASSERT_TRUE(t.wait_status("m", [](const AdapterStatus& s) {
    return s.state == PrinterState::offline && s.message != "Checking";
  }));
  EXPECT_TRUE(t.record("m")->status.message->starts_with("can't reach the printer: "))
      << *t.record("m")->status.message;
  EXPECT_FALSE(rx.recv(rt::CancellationToken(), 50ms).has_value());
  EXPECT_EQ(t.record("b")->status, AdapterStatus{});
}

TEST(KnownPrinters, PrintingPrinterIsPolledAtTheBusyPace) {
  TestAgent t("pace");
  fakes::FakeMoonraker printer;
  printer.set_objects_json(
      R"({"webhooks":{"state":"ready"},"print_stats":{"state":"printing","filename":"a.gcode"},"virtual_sdcard":{"progress":0.5}})");
  agent::upsert_printer(t.agent, config("m", PrinterKind::moonraker, printer.host(), printer.port()),
                        agent::Upsert::if_changed);
  EXPECT_TRUE(printer.wait_for_requests(4, 5s)) << "a printing printer is asked every 30 ms here";
  // Once idle, the next wait is the idle one (10 s here): no more requests for a while.
  printer.set_objects_json(R"({"webhooks":{"state":"ready"},"print_stats":{"state":"standby"}})");
  ASSERT_TRUE(t.wait_status("m", [](const AdapterStatus& s) { return s.state == PrinterState::idle; }));
  const auto n = printer.request_count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(printer.request_count(), n);
}

TEST(KnownPrinters, OctoPrintApprovalGetsAndKeepsTheKey) {
  TestAgent t("approve");
  fakes::FakeOctoPrint octo;
  octo.set_appkey_token("tok 1/..");  // encoded, it stays one path segment
  const std::string poll_path = "/plugin/appkeys/request/tok%201%2F..";
  for (int i = 0; i < 2; ++i) octo.push_answer("GET", poll_path, {202, "{}"});
  octo.push_answer("GET", poll_path, {200, R"({"api_key":"KEY-1"})"});
  octo.set_api_key("KEY-1");
  auto cfg = config("o", PrinterKind::octoprint, octo.host(), octo.port());
  agent::upsert_printer(t.agent, cfg, agent::Upsert::if_changed);
  ASSERT_TRUE(t.wait_status("o", [](const AdapterStatus& s) { return s.state == PrinterState::idle; }));
  EXPECT_EQ(agent::load_printer_credentials(*t.agent->secrets, "q.example", "o")->api_key, "KEY-1");

  const auto reqs = octo.requests();
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/plugin/appkeys/request");
  EXPECT_EQ(reqs[0].body, R"({"app":"Quillforge Vesk"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(count_requests(octo, "GET", poll_path), 3u);
  EXPECT_EQ(reqs.back().header("X-Api-Key"), "KEY-1");
}

TEST(KnownPrinters, OctoPrintApprovalFailuresShowAndRetry) {
  struct Case {
    const char* what;
    std::optional<fakes::ScriptedAnswer> request_answer;
    std::optional<fakes::ScriptedAnswer> poll_answer;
    std::string message;
  };
  const std::vector<Case> cases{
      {"refused", std::nullopt, fakes::ScriptedAnswer{404, "{}"}, "OctoPrint said no, or nobody pressed Allow in time"},
      {"no token", fakes::ScriptedAnswer{201, R"({"app_token":7})"}, std::nullopt, "OctoPrint gave no app token"},
      {"no key", std::nullopt, fakes::ScriptedAnswer{200, R"({"api_key":null})"}, "OctoPrint sent no key"},
      {"odd status", std::nullopt, fakes::ScriptedAnswer{500, "boom"}, "OctoPrint answered 500"},
  };
  for (const auto& c : cases) {
    TestAgent t("refuse");
    fakes::FakeOctoPrint octo;
    if (c.request_answer) octo.set_answer("POST", "/plugin/appkeys/request", *c.request_answer);
    if (c.poll_answer) octo.set_answer("GET", "/plugin/appkeys/request/app-token-1", *c.poll_answer);
    auto cfg = config("o", PrinterKind::octoprint, octo.host(), octo.port());
    agent::upsert_printer(t.agent, cfg, agent::Upsert::if_changed);
    ASSERT_TRUE(t.wait_status("o", [&](const AdapterStatus& s) { return s.message == c.message; })) << c.what;
    EXPECT_EQ(t.record("o")->status.state, PrinterState::needs_approval) << c.what;
    // 150 ms later (the retry wait here) it asks again and shows the prompt meanwhile.
    EXPECT_TRUE(octo.wait_for_requests(count_requests(octo, "POST", "/plugin/appkeys/request") + 2, 5s)) << c.what;
    EXPECT_GE(count_requests(octo, "POST", "/plugin/appkeys/request"), 2u) << c.what;
    EXPECT_FALSE(agent::load_printer_credentials(*t.agent->secrets, "q.example", "o").has_value());
  }
}

TEST(KnownPrinters, PromptNamesTheBaseUrlWhileWaiting) {
  TestAgent t("prompt");
  fakes::FakeOctoPrint octo;
  octo.set_answer("GET", "/plugin/appkeys/request/app-token-1", {202, "{}"});
  agent::upsert_printer(t.agent, config("o", PrinterKind::octoprint, octo.host(), octo.port()),
                        agent::Upsert::if_changed);
  const std::string press = fmt::format("Press Allow in OctoPrint (http://127.0.0.1:{})", octo.port());
  ASSERT_TRUE(t.wait_status("o", [&](const AdapterStatus& s) { return s.message == press; }));
  EXPECT_TRUE(octo.wait_for_requests(4, 5s));
  auto r = t.record("o").value();
  EXPECT_EQ(r.status.state, PrinterState::needs_approval);
  EXPECT_EQ(r.status.message, press);
  // Removing it ends the polling at its next wait.
  agent::remove_printer(t.agent, "o");
  std::this_thread::sleep_for(100ms);
  const auto n = octo.request_count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(octo.request_count(), n);
}

TEST(KnownPrinters, RemoveAndRefilter) {
  TestAgent t("remove");
  auto& a = *t.agent;
  ASSERT_TRUE(a.secrets->set("q.example/printer/ghost", "{}").has_value());
  const auto v = a.state_tx.version();
  agent::remove_printer(a, "ghost");  // not known: the secret goes all the same
  EXPECT_FALSE(a.secrets->get("q.example/printer/ghost").value().has_value());
  EXPECT_TRUE(a.report_wake.has_permit());
  EXPECT_GE(a.state_tx.version(), v);

  api::DiscoveredPrinter f1, f2;
  f1.key = "moonraker:10.0.0.1:7125";
  f1.kind = PrinterKind::moonraker;
  f1.host = "10.0.0.1";
  f1.port = 7125;
  // The two discovered printers differ only in key and host, so the host alone decides which one
  // is filtered out.
  f2 = f1;
  f2.key = "moonraker:10.0.0.2:7125";
  f2.host = "10.0.0.2";
  a.status.lock()->discovered = {f1, f2};
  // The known printer has no port, yet it must match the discovered one on 7125, Moonraker's usual
  // port.
  a.known_printers.lock()->emplace("k", agent::KnownPrinter{{}, config("k", PrinterKind::moonraker, "10.0.0.1", {})});
  // The permit comes from the removal above; left in place, it would hide whether refiltering
  // wakes the reporter. Refiltering publishes the shorter list but asks for no report.
  a.report_wake.notified(rt::CancellationToken(), 1ms);  // use up the permit
  agent::refilter_discovered(a);
  EXPECT_EQ(a.status.get().discovered, std::vector<api::DiscoveredPrinter>{f2});
  EXPECT_EQ(a.state_tx.borrow().discovered.size(), 1u);
  EXPECT_FALSE(a.report_wake.has_permit());
}
