// Faults injected around one print job, with the whole agent running as the desktop program
// runs it: a linked home folder, the fake service and a fake Moonraker on loopback, the agent's
// own tasks. Each case checks what the printer received (uploads, prints begun, cancels), what
// the service was told, and the link and token afterwards. The job is printed at most once,
// whatever fails.

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agent/construct.hpp"
#include "agent/lifecycle.hpp"
#include "agent/owed_reports.hpp"
#include "agent/scan.hpp"
#include "agent_linked_fixture.hpp"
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

constexpr const char* kToken = "tok-faults";
constexpr const char* kComplete =
    R"({"webhooks":{"state":"ready"},"print_stats":{"state":"complete","filename":"benchy.gcode","print_duration":120.0,"message":""},"virtual_sdcard":{"progress":1.0}})";
constexpr const char* kPrinting =
    R"({"webhooks":{"state":"ready"},"print_stats":{"state":"printing","filename":"benchy.gcode","print_duration":60.0,"message":""},"virtual_sdcard":{"progress":0.5}})";

rt::Timings fault_timings() {
  auto t = agent::testing::short_timings();
  t.report_settle = 10ms;
  t.report_interval_start = 100ms;
  t.report_busy_interval = 50ms;
  t.environment_watch = 10s;
  t.periodic_scan = 10s;
  t.resume_give_up = 5s;
  t.job_file_max_bytes = 1 << 20;
  return t;
}

// The service, a printer of the account and a home folder linked to the service.
class Rig {
 public:
  Rig() : home_(fs::temp_directory_path() / fmt::format("vesk-faults-{}-{}", ::getpid(), test_name())) {
    fs::remove_all(home_);
    printer.set_print_on_upload(true);
    svc.set_printers("[" + printer_json() + "]");
    svc.set_token(kToken);
    const auto dir = config_dir();
    fs::create_directories(dir);
    store::Config config;
    config.agent_id = "agent-1";
    config.account = api::Account{"Ada"};
    EXPECT_TRUE(store::save_config(config, dir / store::kConfigFileName));
    EXPECT_TRUE(store::FileStore(dir / store::kSecretsFileName).set(store::token_key(key()), kToken));
  }
  ~Rig() {
    EXPECT_TRUE(quit()) << "tasks still running: " << rt::live_tasks();
    svc.stop();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Starts the program as the desktop shell does.
  void start() {
    agent::AgentOptions o;
    o.server = svc.base_url();
    o.version = "2.0.1";
    o.device_name = "workshop-pc";
    if (keychain) {
      // No choice in the environment: the store is chosen by the keychain's probe.
      o.env = platform::env_from({{"QUILLFORGE_VESK_HOME", home_.string()}});
      o.keychain = [k = keychain] { return k; };
    } else {
      o.env = platform::env_from({{"QUILLFORGE_VESK_HOME", home_.string()}, {"QUILLFORGE_VESK_SECRETS", "file"}});
    }
    o.environment_sources = {std::make_shared<platform::MemoryRegistry>(), platform::env_from({})};
    o.timings = fault_timings();
    auto made = agent::new_agent(std::move(o));
    ASSERT_TRUE(made) << made.error();
    agent = *made;
    agent->scan_sources = agent::testing::stub_scan_sources({});
    agent::start_agent(agent);
  }
  // Quits the program: the agent stops and every task ends. The printer goes on printing.
  bool quit() {
    if (!agent) return true;
    agent::stop_agent(*agent);
    agent.reset();
    return rt::wait_for_no_tasks(15s);
  }

  fakes::FakeJob job(std::string id = "j1") const {
    fakes::FakeJob j;
    j.id = std::move(id);
    j.printer_json = printer_json();
    j.file_name = "benchy.gcode";
    j.file_bytes = "G28\nG1 X10\n";
    j.file_size = j.file_bytes.size();
    return j;
  }

  std::string printer_json() const {
    return R"({"id":"p1","kind":"moonraker","name":"Voron","host":"127.0.0.1","port":)" +
           std::to_string(printer.port()) + "}";
  }
  std::string key() const { return agent::server_key(svc.base_url()); }
  fs::path config_dir() const { return home_ / "config" / key(); }
  fs::path jobs_dir() const { return home_ / "cache" / key() / "jobs"; }
  std::size_t printer_calls(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : printer.requests()) n += r.method == method && r.path == path;
    return n;
  }
  std::size_t uploads() const { return printer_calls("POST", "/server/files/upload"); }
  std::size_t cancels() const { return printer_calls("POST", "/printer/print/cancel"); }
  std::size_t starts() const { return printer.prints_started(); }

  // The statuses of one job across the reports the service took, in order, repeats folded.
  std::vector<std::string> told(const std::string& job_id) const {
    const std::regex entry("\\{\"id\":\"" + job_id + "\",\"status\":\"([a-z_]+)\"[^}]*\"error\":(null|\"[^\"]*\")");
    std::vector<std::string> out;
    for (const auto& body : svc.report_bodies()) {
      for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it) {
        if (out.empty() || out.back() != (*it)[1].str()) out.push_back((*it)[1].str());
      }
    }
    return out;
  }
  // The error the service was last told for the job, empty when none.
  std::string last_error(const std::string& job_id) const {
    const std::regex entry("\\{\"id\":\"" + job_id + "\",\"status\":\"[a-z_]+\"[^}]*\"error\":\"([^\"]*)\"");
    std::string out;
    for (const auto& body : svc.report_bodies()) {
      for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it) {
        out = (*it)[1].str();
      }
    }
    return out;
  }
  bool told_last(const std::string& job_id, const std::string& status) const {
    auto t = told(job_id);
    return !t.empty() && t.back() == status;
  }
  // The watcher has seen the print running (the printer's state as the agent shows it).
  bool print_seen() const {
    if (!agent) return false;
    auto printers = agent->known_printers.lock();
    auto it = printers->find("p1");
    return it != printers->end() && it->second.status.state == api::PrinterState::printing;
  }
  bool token_kept() const {
    auto v = store::FileStore(config_dir() / store::kSecretsFileName).get(store::token_key(key()));
    return v && *v == std::optional<std::string>(kToken);
  }
  std::vector<store::WatchedJob> watched() const { return store::load_config(config_dir()).watched_jobs; }

  fs::path home() const { return home_; }

  fakes::FakeService svc;
  fakes::FakeMoonraker printer;
  std::shared_ptr<agent::AgentShared> agent;
  // Set before start: the platform's credential store, found working by its probe.
  std::shared_ptr<store::SecretStore> keychain;

 private:
  static std::string test_name() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return name;
  }
  fs::path home_;
};

struct Expect {
  std::size_t uploads;
  std::size_t starts;  // prints the printer began
  std::size_t cancels;
  std::vector<std::string> told;  // the job's statuses as the service heard them
  std::string error;              // a part of the last error it was told; empty: none
};

}  // namespace

TEST(Faults, OneJobThroughOneRun) {
  struct Case {
    const char* name;
    std::function<void(Rig&, fakes::FakeJob&)> fault;
    // What happens once the program runs; the job is queued on the service from the start.
    std::function<void(Rig&)> during;
    Expect expect;
  };
  const Case cases[] = {
      {"the report endpoint fails three times",
       [](Rig& r, fakes::FakeJob&) {
         for (int i = 0; i < 3; ++i) r.svc.script("/api/vesk/report", fakes::ServiceReply{503, "busy"});
       },
       [](Rig& r) {
         ASSERT_TRUE(eventually([&] { return r.told_last("j1", "printing") && r.print_seen(); }));
         r.printer.set_objects_json(kComplete);
       },
       {1, 1, 0, {"sending", "printing", "done"}, ""}},
      {"the job list answers 502 once at connect",
       [](Rig& r, fakes::FakeJob&) { r.svc.script("/api/vesk/jobs", fakes::ServiceReply{502, "bad gateway"}); },
       [](Rig& r) {
         ASSERT_TRUE(eventually([&] { return r.told_last("j1", "printing") && r.print_seen(); }));
         EXPECT_EQ(r.svc.event_connections(), 1u) << "started without a reconnect";
         r.printer.set_objects_json(kComplete);
       },
       {1, 1, 0, {"sending", "printing", "done"}, ""}},
      {"a file host that isn't the service answers 401",
       [](Rig&, fakes::FakeJob& j) {
         j.file_on_other_origin = true;
         j.file_refused_with = 401;
       },
       [](Rig&) {},
       {0, 0, 0, {"sending", "failed"}, "the file host 127.0.0.1 refused the download (401)"}},
      {"the service's link is sent on to a file host that answers 401",
       [](Rig&, fakes::FakeJob& j) {
         j.redirect_to_other_origin = true;
         j.file_refused_with = 401;
       },
       [](Rig&) {},
       {0, 0, 0, {"sending", "failed"}, "the file host 127.0.0.1 refused the download (401)"}},
      {"the file comes cut short of its size",
       [](Rig&, fakes::FakeJob& j) {
         j.chunked = true;
         j.file_size = j.file_bytes.size() + 100;
       },
       [](Rig&) {},
       {0, 0, 0, {"sending", "failed"}, "the file has 11 bytes instead of 111"}},
      {"the file's body never ends",
       [](Rig&, fakes::FakeJob& j) {
         j.endless = true;
         j.file_size.reset();  // nothing to hold it to but the ceiling
       },
       [](Rig&) {},
       {0, 0, 0, {"sending", "failed"}, "the file is larger than 1048576 bytes"}},
      {"a cancel comes while the printer answers the upload",
       [](Rig& r, fakes::FakeJob&) { r.printer.set_upload_delay(500ms); },
       [](Rig& r) {
         ASSERT_TRUE(r.printer.wait_for_uploads(1, 10s));
         ASSERT_TRUE(r.svc.wait_for_event_connections(1, 5s));
         r.svc.push_event("cancel", R"({"jobId":"j1"})");
       },
       {1, 1, 1, {"sending", "printing", "cancelled"}, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto j = r.job();
    c.fault(r, j);
    r.svc.add_job(j);
    r.start();
    ASSERT_TRUE(r.agent);
    c.during(r);
    const auto& want = c.expect.told;
    ASSERT_TRUE(eventually([&] { return r.told_last("j1", want.back()); }))
        << fmt::format("{}", r.told("j1")) << " " << r.last_error("j1");
    EXPECT_TRUE(eventually([&] { return r.agent->running_jobs.lock()->empty(); }));
    EXPECT_EQ(r.told("j1"), want);
    if (c.expect.error.empty()) {
      EXPECT_EQ(r.last_error("j1"), "");
    } else {
      EXPECT_NE(r.last_error("j1").find(c.expect.error), std::string::npos) << r.last_error("j1");
    }
    // The fake records an upload once its answer is out, which a held answer may delay past the
    // job's end.
    EXPECT_TRUE(eventually([&] { return r.uploads() >= c.expect.uploads; }, 2s));
    EXPECT_EQ(r.uploads(), c.expect.uploads);
    EXPECT_EQ(r.starts(), c.expect.starts);
    EXPECT_EQ(r.cancels(), c.expect.cancels);
    // The link stands and the token is kept, whatever the job met.
    EXPECT_TRUE(agent::is_linked(*r.agent));
    EXPECT_TRUE(r.agent->api->has_token());
    EXPECT_TRUE(r.token_kept());
    EXPECT_EQ(r.svc.count("POST", "/api/vesk/unlink"), 0u);
    EXPECT_FALSE(fs::exists(r.jobs_dir() / "j1" / "benchy.part"));
    EXPECT_TRUE(r.watched().empty());
  }
}

// The service never heard "printing" (its report endpoint failed) and the program was stopped
// during the print; at the next start its job list still offers the job. The resume owns it:
// nothing is uploaded again, and the service learns how the print ended.
TEST(Faults, RestartBeforeTheServiceHeardThePrint) {
  struct Case {
    const char* name;
    bool ends_while_stopped;  // else it still prints at the restart and ends later
  };
  for (const auto c : {Case{"the print ended meanwhile", true}, Case{"the print still runs", false}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.svc.add_job(r.job());
    r.svc.script_always("/api/vesk/report", fakes::ServiceReply{503, "down"});
    r.start();
    ASSERT_TRUE(r.agent);
    ASSERT_TRUE(eventually([&] { return r.watched().size() == 1; }));
    ASSERT_TRUE(eventually([&] {
      auto owed = agent::load_owed_reports(r.config_dir());
      return !owed.empty() && owed.back().status == api::JobStatus::printing;
    })) << "the unheard reports are kept on disk";
    ASSERT_TRUE(r.quit());
    EXPECT_TRUE(r.told("j1").empty());

    r.printer.set_objects_json(c.ends_while_stopped ? kComplete : kPrinting);
    r.svc.clear_scripts();
    // The printer list fails at this connect, so the job list offers the job before the resume
    // knows its printer; the printer comes later by an event.
    r.svc.script("/api/vesk/printers", fakes::ServiceReply{502, "bad gateway"});
    r.svc.clear_requests();
    r.start();
    ASSERT_TRUE(r.agent);
    ASSERT_TRUE(r.svc.wait_for_requests("/api/vesk/jobs", 1, 5s));
    ASSERT_TRUE(r.svc.wait_for_event_connections(2, 5s));
    r.svc.push_event("printer.add", "{\"printer\":" + r.printer_json() + "}");
    if (!c.ends_while_stopped) {
      ASSERT_TRUE(eventually([&] { return r.told_last("j1", "printing") && r.print_seen(); }));
      r.printer.set_objects_json(kComplete);
    }
    ASSERT_TRUE(eventually([&] { return r.told_last("j1", "done"); })) << fmt::format("{}", r.told("j1"));
    EXPECT_EQ(r.told("j1"), (std::vector<std::string>{"sending", "printing", "done"}));
    EXPECT_EQ(r.uploads(), 1u);
    EXPECT_EQ(r.starts(), 1u) << "printed once";
    EXPECT_EQ(r.cancels(), 0u);
    EXPECT_GE(r.svc.count("GET", "/api/vesk/jobs"), 1u) << "the job list offered the job again";
    EXPECT_TRUE(eventually([&] { return r.watched().empty(); }));
    EXPECT_TRUE(agent::is_linked(*r.agent));
    EXPECT_TRUE(r.token_kept());
    EXPECT_TRUE(eventually([&] { return agent::load_owed_reports(r.config_dir()).empty(); }))
        << "nothing is owed once the service has it";
  }
}

namespace {

// Stands for the platform's credential store: a private file of its own that can be told to
// refuse the token, as a keychain that takes some entries and fails on the next.
class ScriptedKeychain final : public store::SecretStore {
 public:
  explicit ScriptedKeychain(fs::path file, bool takes_token) : inner_(std::move(file)), takes_token_(takes_token) {}
  std::expected<std::optional<std::string>, store::SecretError> get(std::string_view key) override {
    return inner_.get(key);
  }
  std::expected<void, store::SecretError> set(std::string_view key, std::string_view value) override {
    if (!takes_token_ && key.ends_with("/token")) return std::unexpected(store::secure_storage_failure("locked"));
    return inner_.set(key, value);
  }
  std::expected<void, store::SecretError> remove(std::string_view key) override { return inner_.remove(key); }
  std::string_view name() const override { return "keychain"; }
  std::size_t size() { return inner_.entries().value().size(); }

 private:
  store::FileStore inner_;
  bool takes_token_;
};

}  // namespace

// The token and the printer's key were kept in secrets.json while the keychain was away; at
// this start the keychain answers its probe. Whether or not it takes them, every secret stays
// in sight: the computer is linked and the job prints once with the printer's key.
TEST(Faults, SecretsKeptInTheFileWhileTheKeychainWasAway) {
  struct Case {
    const char* name;
    bool takes_token;
    std::size_t in_keychain;  // entries the keychain holds afterwards
    std::size_t in_file;      // and secrets.json
  };
  const Case cases[] = {{"the keychain takes them", true, 2, 0}, {"the keychain refuses the token", false, 0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.printer.set_api_key("K-1");
    ASSERT_TRUE(store::FileStore(r.config_dir() / store::kSecretsFileName)
                    .set(store::printer_key(r.key(), "p1"), R"({"apiKey":"K-1"})"));
    auto keychain = std::make_shared<ScriptedKeychain>(r.home() / "keychain.json", c.takes_token);
    r.keychain = keychain;
    r.svc.add_job(r.job());
    r.start();
    ASSERT_TRUE(r.agent);
    EXPECT_EQ(r.agent->secrets->name(), c.takes_token ? "keychain" : "file");
    EXPECT_TRUE(agent::is_linked(*r.agent));
    ASSERT_TRUE(eventually([&] { return r.told_last("j1", "printing") && r.print_seen(); }))
        << fmt::format("{}", r.told("j1")) << " " << r.last_error("j1");
    r.printer.set_objects_json(kComplete);
    ASSERT_TRUE(eventually([&] { return r.told_last("j1", "done"); })) << fmt::format("{}", r.told("j1"));
    EXPECT_EQ(r.told("j1"), (std::vector<std::string>{"sending", "printing", "done"}));
    EXPECT_EQ(r.uploads(), 1u);
    EXPECT_EQ(r.starts(), 1u);
    EXPECT_EQ(r.cancels(), 0u);
    EXPECT_TRUE(r.agent->api->has_token());
    EXPECT_EQ(keychain->size(), c.in_keychain);
    EXPECT_EQ(store::FileStore(r.config_dir() / store::kSecretsFileName).entries().value().size(), c.in_file);
    EXPECT_EQ(r.svc.count("POST", "/api/vesk/unlink"), 0u);
  }
}
