#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "agent/construct.hpp"
#include "agent/shared.hpp"
#include "agent/snapshot.hpp"
#include "platform/registry_memory.hpp"
#include "slicers.hpp"

namespace fs = std::filesystem;
using namespace vesk;
using agent::AgentShared;
using agent::StateSnapshot;

namespace {

fs::path temp_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / fmt::format("vesk-agent-{}-{}", name, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

agent::KnownPrinter printer(std::string name) {
  agent::KnownPrinter p;
  p.config.id = name;
  p.config.name = std::move(name);
  p.config.kind = api::PrinterKind::moonraker;
  return p;
}

// An agent object with empty state, an empty registry and no environment variables.
std::shared_ptr<AgentShared> bare_agent() {
  auto a = std::make_shared<AgentShared>();
  a->server = "https://quillforge.app";
  a->device_name = "desk";
  a->environment_sources.registry = std::make_shared<platform::MemoryRegistry>();
  a->environment_sources.env = platform::env_from({});
  return a;
}

}  // namespace

TEST(Snapshot, EmptyAgentWritesEveryKeyInOrder) {
  auto a = bare_agent();
  agent::publish_status(*a);
  EXPECT_EQ(agent::write_state_snapshot(a->state_tx.borrow()),
            R"({"server":"https://quillforge.app","deviceName":"desk","link":"unlinked","pairing":null,)"
            R"("pairingError":null,"account":null,"connection":"offline","printers":[],"discovered":[],)"
            R"("scanning":false,"scannedOnce":false,"bambuConnect":false,"bambuConnectForThisOs":false,)"
            R"("slicers":[],"unlinkedByServer":false,"activeJobs":0})");
}

TEST(Snapshot, PrinterAndPairingFieldsAndNulls) {
  StateSnapshot s;
  s.link = api::LinkState::pairing;
  s.pairing = agent::PairingInfo{"AB12", "https://q.example/pair", "<svg/>", 1700000000};
  s.account = "Ada";
  agent::PrinterStatus p;
  p.id = "p1";
  p.name = "Mk4";
  p.kind = api::PrinterKind::prusalink;
  p.state = api::PrinterState::printing;
  p.progress = std::numeric_limits<double>::infinity();
  p.time_left_seconds = 0;
  s.printers.push_back(p);
  s.slicers = {api::Slicer::orcaslicer, api::Slicer::cura};
  const auto text = agent::write_state_snapshot(s);
  EXPECT_NE(text.find(R"("pairing":{"code":"AB12","verificationUrl":"https://q.example/pair","qrSvg":"<svg/>","expiresAtUnix":1700000000})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("account":{"name":"Ada"})"), std::string::npos);
  EXPECT_NE(text.find(R"("printers":[{"id":"p1","name":"Mk4","kind":"prusalink","model":null,"state":"printing","progress":null,"timeLeftSeconds":0,"jobName":null,"message":null}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("slicers":["orcaslicer","cura"])"), std::string::npos);
}

TEST(PublishStatus, SortsByUnicodeLowerCaseAndSendsOnlyChanges) {
  auto a = bare_agent();
  {
    auto kp = a->known_printers.lock();
    for (auto n : {"beta", "Zeta", "\xC3\x84rger", "Alpha"}) kp->emplace(n, printer(n));
  }
  auto rx = a->state_tx.subscribe();
  agent::publish_status(*a);
  auto snap = rx.borrow_and_update();
  std::vector<std::string> names;
  for (const auto& p : snap.printers) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Zeta", "\xC3\x84rger"}));

  const auto version = a->state_tx.version();
  agent::publish_status(*a);
  EXPECT_EQ(a->state_tx.version(), version);  // nothing changed: no send

  a->running_jobs.lock()->emplace("j1", rt::CancellationToken{});
  agent::publish_status(*a);
  EXPECT_EQ(a->state_tx.version(), version + 1);
  EXPECT_EQ(a->state_tx.borrow().active_jobs, 1u);
}

TEST(PublishStatus, NonFiniteProgressDoesNotCountAsAChange) {
  auto a = bare_agent();
  auto p = printer("p");
  p.status.progress = std::nan("");
  a->known_printers.lock()->emplace("p", p);
  agent::publish_status(*a);
  const auto version = a->state_tx.version();
  agent::publish_status(*a);
  EXPECT_EQ(a->state_tx.version(), version);
}

TEST(DetectEnvironment, BambuConnectHandlerAndSlicerChanges) {
  const auto dir = temp_dir("env");
  auto registry = std::make_shared<platform::MemoryRegistry>();
  const auto exe = dir / "Bambu Connect.exe";
  std::ofstream(exe) << "x";
  // Only the second root has the handler.
  registry->set_text(platform::RegistryRoot::local_machine,
                     u"Software\\Classes\\bambu-connect\\shell\\open\\command", u"",
                     "\"" + exe.string() + "\" \"%1\"");
  auto a = bare_agent();
  a->environment_sources.registry = registry;
  agent::detect_environment(*a);
  EXPECT_TRUE(a->environment.lock()->bambu_connect);
  EXPECT_TRUE(a->state_tx.borrow().bambu_connect);
  EXPECT_TRUE(a->report_wake.notified(rt::CancellationToken{}, std::chrono::milliseconds(0)));

  // The same result again: no publish and no wake-up.
  const auto version = a->state_tx.version();
  agent::detect_environment(*a);
  EXPECT_EQ(a->state_tx.version(), version);
  EXPECT_FALSE(a->report_wake.has_permit());

  // A handler whose executable is gone: not installed, program folders not searched.
  fs::create_directories(dir / "pf" / "Bambu Connect");
  std::ofstream(dir / "pf" / "Bambu Connect" / "Bambu Connect.exe") << "x";
  a->environment_sources.env = platform::env_from({{"ProgramFiles", (dir / "pf").string()}});
  fs::remove(exe);
  agent::detect_environment(*a);
  EXPECT_FALSE(a->environment.lock()->bambu_connect);
  fs::remove_all(dir);
}

TEST(DetectEnvironment, ProgramFoldersWhenNoHandler) {
  const auto dir = temp_dir("pf");
  fs::create_directories(dir / "BambuConnect");
  std::ofstream(dir / "BambuConnect" / "Bambu Connect.exe") << "x";
  EXPECT_TRUE(slicers::bambu_connect_installed(platform::MemoryRegistry{},
                                             platform::env_from({{"ProgramFiles", dir.string()}})));
  EXPECT_FALSE(slicers::bambu_connect_installed(platform::MemoryRegistry{}, platform::env_from({})));
  fs::remove_all(dir);
}

TEST(UpdateSettings, ChangeStaysInMemoryWhenSaveFails) {
  auto a = bare_agent();
  const auto dir = temp_dir("settings");
  a->paths.config_dir = dir / "missing" / "deeper";  // no such folder: the save fails
  agent::update_settings(*a, [](store::Config& c) { c.start_at_login = true; });
  EXPECT_EQ(agent::start_at_login_setting(*a), std::optional<bool>(true));
  a->paths.config_dir = dir;
  agent::update_settings(*a, [](store::Config& c) { c.start_at_login = false; });
  EXPECT_TRUE(fs::exists(dir / "config.json"));
  EXPECT_EQ(agent::start_at_login_setting(*a), std::optional<bool>(false));
  fs::remove_all(dir);
}

TEST(ServerKey, FromServiceUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://192.0.2.10", "192.0.2.10"},
      {"https://192.0.2.10:443", "192.0.2.10"},
      {"http://192.0.2.10:8080/sub", "192.0.2.10-8080"},
      {"http://[::1]:3000", "---1--3000"},
      {"file:///C:/service", "server"},
      {"https://Quillforge.APP/", "quillforge.app"},
      {"http://localhost:80", "localhost"},
  };
  for (auto [url, key] : cases) EXPECT_EQ(agent::server_key(url), key) << url;
  EXPECT_EQ(agent::url_parse_error("plain words"), std::optional<std::string>("relative URL without a base"));
  EXPECT_EQ(agent::url_parse_error("https://quillforge.app"), std::nullopt);
}
