// The whole bridge, headless, the way the desktop program drives it: a fresh home folder, pairing
// against the fake service, jobs over the event stream printed on a fake Moonraker and reported
// to the service, a restart in the middle of a print that resumes the watched job, and the
// user's unlink. Real HTTP on loopback throughout; printer scans use stubs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent/construct.hpp"
#include "agent/lifecycle.hpp"
#include "agent/pairing.hpp"
#include "agent/scan.hpp"
#include "agent/unlink.hpp"
#include "agent_linked_fixture.hpp"
#include "agent_nothing_installed.hpp"
#include "agent_scan_stub.hpp"
#include "fakes/fake_printers.hpp"
#include "fakes/fake_service.hpp"
#include "platform/registry_memory.hpp"
#include "rt/task.hpp"
#include "store/config.hpp"
#include "store/secrets.hpp"

using namespace std::chrono_literals;
using namespace vesk;
using vesk::agent::testing::eventually;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStandby =
    R"({"webhooks":{"state":"ready"},"print_stats":{"state":"standby","filename":"","print_duration":0.0,"message":""},"virtual_sdcard":{"progress":0.0}})";
constexpr const char* kPrinting =
    R"({"webhooks":{"state":"ready"},"print_stats":{"state":"printing","filename":"benchy.gcode","print_duration":60.0,"message":""},"virtual_sdcard":{"progress":0.5}})";
constexpr const char* kComplete =
    R"({"webhooks":{"state":"ready"},"print_stats":{"state":"complete","filename":"benchy.gcode","print_duration":120.0,"message":""},"virtual_sdcard":{"progress":1.0}})";

rt::Timings e2e_timings() {
  auto t = agent::testing::short_timings();
  t.report_settle = 10ms;
  t.report_interval_start = 300ms;
  t.report_busy_interval = 50ms;
  t.environment_watch = 100ms;
  t.periodic_scan = 200ms;
  t.resume_give_up = 3s;
  t.pairing_second = 20ms;
  return t;
}

// The scan finds one Bambu Lab printer that isn't among the account's printers.
std::shared_ptr<agent::ScanSources> stub_scan_sources() {
  api::DiscoveredPrinter p;
  p.key = "bambu:01S00C123456789";
  p.kind = api::PrinterKind::bambu_connect;
  p.name = "Bench X1";
  p.host = "192.0.2.7";
  p.serial = "01S00C123456789";
  return agent::testing::stub_scan_sources({p});
}

class Home {
 public:
  Home() : dir_(fs::temp_directory_path() / fmt::format("vesk-e2e-{}", ::getpid())) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// One run of the program; quitting stops the agent and waits for its tasks (also when a check
// failed half way).
struct Program {
  std::shared_ptr<agent::AgentShared> agent;
  bool quit() {
    if (!agent) return true;
    agent::stop_agent(*agent);
    agent.reset();
    return rt::wait_for_no_tasks(15s);
  }
  ~Program() { EXPECT_TRUE(quit()) << "tasks still running: " << rt::live_tasks(); }
  agent::AgentShared* operator->() const { return agent.get(); }
  agent::AgentShared& operator*() const { return *agent; }
};

// What the desktop program does at start: build the agent for this home folder with secrets in
// the private file, then start it.
Program start_program(const fakes::FakeService& svc, const Home& home) {
  agent::AgentOptions o;
  o.server = svc.base_url();
  o.version = "2.0.1";
  o.device_name = "workshop-pc";
  o.env = platform::env_from({{"QUILLFORGE_VESK_HOME", home.dir().string()}, {"QUILLFORGE_VESK_SECRETS", "file"}});
  o.environment_sources = agent::testing::nothing_installed();
  o.timings = e2e_timings();
  auto made = agent::new_agent(std::move(o));
  EXPECT_TRUE(made) << (made ? std::string() : made.error());
  if (!made) return {};
  (*made)->scan_sources = stub_scan_sources();
  agent::start_agent(*made);
  return {*made};
}

// The statuses of one job across every report the service received, in order, repeats folded.
std::vector<std::string> reported_statuses(const fakes::FakeService& svc, const std::string& job_id) {
  const std::regex entry("\\{\"id\":\"" + job_id + "\",\"status\":\"([a-z_]+)\"");
  std::vector<std::string> out;
  for (const auto& body : svc.report_bodies()) {
    for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it) {
      const std::string status = (*it)[1];
      if (out.empty() || out.back() != status) out.push_back(status);
    }
  }
  return out;
}

bool reported(const fakes::FakeService& svc, const std::string& job_id, const std::string& status) {
  for (const auto& s : reported_statuses(svc, job_id))
    if (s == status) return true;
  return false;
}

// The service has been told that the job prints at half way.
bool reported_half_way(const fakes::FakeService& svc, const std::string& job_id) {
  const std::string entry = "{\"id\":\"" + job_id + "\",\"status\":\"printing\",\"progress\":0.5,";
  for (const auto& body : svc.report_bodies())
    if (body.find(entry) != std::string::npos) return true;
  return false;
}

std::size_t count_requests(const fakes::FakeMoonraker& printer, const std::string& method, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : printer.requests()) n += r.method == method && r.path == path;
  return n;
}

bool watched(const store::Config& c, const std::string& job_id) {
  for (const auto& w : c.watched_jobs)
    if (w.job_id == job_id) return true;
  return false;
}

// Waits for the notice with this title; other notices are passed over.
bool notice_arrives(rt::BroadcastReceiver<agent::Notice>& rx, const std::string& title) {
  for (int i = 0; i < 20; ++i) {
    auto n = rx.recv(rt::CancellationToken{}, 5s);
    if (!n) return false;
    if (n->title == title) return true;
  }
  return false;
}

}  // namespace

TEST(EndToEnd, PairPrintRestartMidPrintResumeAndUnlink) {
  Home home;
  fakes::FakeService svc;
  fakes::FakeMoonraker printer;
  const auto printer_json =
      fmt::format(R"({{"id":"p1","kind":"moonraker","name":"Voron","host":"127.0.0.1","port":{}}})", printer.port());
  svc.set_printers("[" + printer_json + "]");

  // ---- First run: a fresh home folder, not linked.
  auto a = start_program(svc, home);
  ASSERT_TRUE(a.agent);
  EXPECT_FALSE(agent::is_linked(*a));
  const auto key = a->paths.server_key;
  const auto config_dir = a->paths.config_dir;
  store::FileStore secrets_file(config_dir / "secrets.json");
  EXPECT_EQ(svc.event_connections(), 0u);

  // Pairing: the service approves the code; the token lands in the secret file, the account
  // in config.json, and the linked session starts.
  auto info = agent::begin_pairing(a.agent);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(agent::current_snapshot(*a).link, api::LinkState::pairing);
  ASSERT_TRUE(svc.wait_for_requests("/api/vesk/pair/poll", 1, 5s));
  svc.approve("agent-7", "tok-e2e", "Ada");
  ASSERT_TRUE(eventually([&] { return agent::current_snapshot(*a).link == api::LinkState::linked; }));
  EXPECT_EQ(secrets_file.get(store::token_key(key)).value(), std::optional<std::string>("tok-e2e"));
  {
    const auto saved = store::load_config(config_dir);
    EXPECT_EQ(saved.agent_id, std::optional<std::string>("agent-7"));
    EXPECT_EQ(saved.account, std::optional(api::Account{"Ada"}));
  }
  ASSERT_TRUE(svc.wait_for_event_connections(1, 5s));
  ASSERT_TRUE(eventually([&] {
    const auto s = agent::current_snapshot(*a);
    return s.connection == api::ConnectionState::online && s.printers.size() == 1 && s.scanned_once;
  }));
  EXPECT_EQ(agent::current_snapshot(*a).discovered.size(), 1u);

  // The service hands over the printer's key; from now on the printer wants it.
  svc.push_event("printer.update", "{\"printer\":" + printer_json + ",\"credentials\":{\"apiKey\":\"mk-1\"}}");
  ASSERT_TRUE(eventually([&] {
    auto c = secrets_file.get(store::printer_key(key, "p1"));
    return c && c->has_value();
  }));
  printer.set_api_key("mk-1");

  // ---- A job over the event stream, printed and reported done.
  auto notices = agent::subscribe_notices(*a);
  svc.add_job({.id = "j1", .printer_json = printer_json, .file_bytes = std::string(5000, ';')});
  svc.push_event("job", R"({"jobId":"j1"})");
  ASSERT_TRUE(eventually([&] { return reported(svc, "j1", "printing"); }));
  printer.set_objects_json(kPrinting);
  ASSERT_TRUE(eventually([&] { return reported_half_way(svc, "j1"); }));
  printer.set_objects_json(kComplete);
  ASSERT_TRUE(eventually([&] { return reported(svc, "j1", "done"); }));
  EXPECT_EQ(reported_statuses(svc, "j1"), (std::vector<std::string>{"sending", "printing", "done"}));
  EXPECT_TRUE(notice_arrives(notices, "Finished on Voron"));
  EXPECT_EQ(count_requests(printer, "POST", "/server/files/upload"), 1u);
  for (const auto& r : printer.requests())
    if (r.path == "/server/files/upload") {
      EXPECT_EQ(r.header("X-Api-Key"), std::optional<std::string>("mk-1"));
    }
  for (const auto& r : svc.requests_to("/api/vesk/report"))
    EXPECT_EQ(r.header("Authorization"), std::optional<std::string>("Bearer tok-e2e"));
  svc.set_job_status("j1", "done");
  ASSERT_TRUE(eventually([&] { return agent::current_snapshot(*a).active_jobs == 0; }));

  // ---- A second job, and the program quits in the middle of its print.
  printer.set_objects_json(kStandby);
  svc.add_job({.id = "j2", .printer_json = printer_json, .file_bytes = std::string(5000, ';')});
  svc.push_event("job", R"({"jobId":"j2"})");
  ASSERT_TRUE(eventually([&] { return reported(svc, "j2", "printing"); }));
  printer.set_objects_json(kPrinting);
  ASSERT_TRUE(eventually([&] { return reported_half_way(svc, "j2"); }));
  EXPECT_TRUE(watched(store::load_config(config_dir), "j2"));
  svc.set_job_status("j2", "printing");
  agent::set_start_at_login(*a, true);

  ASSERT_TRUE(a.quit()) << "tasks still running: " << rt::live_tasks();
  EXPECT_EQ(count_requests(printer, "POST", "/printer/print/cancel"), 0u) << "the print goes on when the program quits";
  EXPECT_FALSE(reported(svc, "j2", "done"));
  EXPECT_TRUE(watched(store::load_config(config_dir), "j2"));

  // ---- Second run on the same home folder: linked at once, the watched print resumed.
  const auto reports_before = svc.report_bodies().size();
  const auto printer_requests_before = printer.requests().size();
  auto b = start_program(svc, home);
  ASSERT_TRUE(b.agent);
  EXPECT_TRUE(agent::is_linked(*b));
  EXPECT_EQ(agent::current_snapshot(*b).account, std::optional<std::string>("Ada"));
  ASSERT_TRUE(svc.wait_for_event_connections(2, 5s));
  ASSERT_TRUE(eventually([&] { return agent::current_snapshot(*b).active_jobs == 1; })) << "the resumed watch";
  printer.set_objects_json(kComplete);
  ASSERT_TRUE(eventually([&] { return reported(svc, "j2", "done"); }));
  EXPECT_EQ(reported_statuses(svc, "j2"), (std::vector<std::string>{"sending", "printing", "done"}));
  ASSERT_TRUE(eventually([&] { return !watched(store::load_config(config_dir), "j2"); }));
  ASSERT_TRUE(eventually([&] { return agent::current_snapshot(*b).active_jobs == 0; }));
  EXPECT_GT(svc.report_bodies().size(), reports_before);
  EXPECT_EQ(count_requests(printer, "POST", "/server/files/upload"), 2u) << "the resumed job is not sent again";
  // The printer's key came back from the secret file.
  const auto second_run = printer.requests();
  for (std::size_t i = printer_requests_before; i < second_run.size(); ++i)
    EXPECT_EQ(second_run[i].header("X-Api-Key"), std::optional<std::string>("mk-1")) << second_run[i].target;
  EXPECT_EQ(svc.count("GET", "/api/vesk/jobs/j2"), 1u) << "only the first run fetched the job";

  // ---- The user unlinks.
  const auto events_before = svc.event_connections();
  const auto session = **b->session_token.lock();
  const auto check = b->known_printers.lock()->at("p1").check_token;
  agent::unlink_this_computer(b.agent);
  EXPECT_TRUE(session.is_cancelled());
  EXPECT_TRUE(check.is_cancelled()) << "the printer's status checks end";
  const auto unlinks = svc.requests_to("/api/vesk/unlink");
  ASSERT_EQ(unlinks.size(), 1u);
  EXPECT_EQ(unlinks[0].method, "POST");
  EXPECT_EQ(unlinks[0].header("Authorization"), std::optional<std::string>("Bearer tok-e2e"));

  const auto snap = agent::current_snapshot(*b);
  EXPECT_EQ(snap.link, api::LinkState::unlinked);
  EXPECT_EQ(snap.account, std::nullopt);
  EXPECT_EQ(snap.connection, api::ConnectionState::offline);
  EXPECT_TRUE(snap.printers.empty());
  EXPECT_TRUE(snap.discovered.empty());
  EXPECT_FALSE(snap.scanned_once);
  EXPECT_FALSE(snap.unlinked_by_server);
  EXPECT_EQ(snap.active_jobs, 0u);
  EXPECT_FALSE(agent::is_linked(*b));
  EXPECT_FALSE(b->session_token.lock()->has_value());
  EXPECT_TRUE(b->running_jobs.lock()->empty());
  EXPECT_TRUE(b->known_printers.lock()->empty());
  EXPECT_TRUE(b->job_reports.lock()->empty());
  EXPECT_FALSE(b->last_scan.lock()->has_value());
  EXPECT_FALSE(b->api->has_token());
  EXPECT_TRUE(b->finished_jobs.lock()->contains("j2")) << "a finished job stays refused";
  EXPECT_EQ(secrets_file.get(store::token_key(key)).value(), std::nullopt);
  EXPECT_EQ(secrets_file.get(store::printer_key(key, "p1")).value(), std::nullopt);
  {
    const auto saved = store::load_config(config_dir);
    EXPECT_EQ(saved.agent_id, std::nullopt);
    EXPECT_EQ(saved.account, std::nullopt);
    EXPECT_TRUE(saved.watched_jobs.empty());
    EXPECT_EQ(saved.start_at_login, std::optional<bool>(true));
  }

  // The session's tasks end: no new stream, no more reports.
  const auto reports_at_unlink = svc.report_bodies().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(svc.event_connections(), events_before);
  EXPECT_LE(svc.report_bodies().size(), reports_at_unlink + 1) << "at most a cycle that was under way";

  // A third start on the same home folder stays unlinked.
  ASSERT_TRUE(b.quit()) << "tasks still running: " << rt::live_tasks();
  auto c = start_program(svc, home);
  ASSERT_TRUE(c.agent);
  EXPECT_FALSE(agent::is_linked(*c));
  ASSERT_TRUE(c.quit()) << "tasks still running: " << rt::live_tasks();
  svc.stop();
}
