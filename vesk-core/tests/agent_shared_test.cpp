/*
 * Checks how the agent's separately locked fields become one snapshot on the `state_tx` watch, and
 * how that snapshot is written as JSON. Tests change fields on a bare agent, call `publish_status`
 * or `detect_environment`, and then read the watch's value and its version, which moves only when
 * something is sent. Saving settings and deriving a server key from a URL are checked on their
 * own. The last part holds the agent's locks in permitted and forbidden orders; a guard must be
 * gone before a call that takes an earlier lock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "agent/construct.hpp"
#include "agent_linked_fixture.hpp"
#include "agent/shared.hpp"
#include "agent/snapshot.hpp"
#include "platform/registry_memory.hpp"
#include "slicers.hpp"

namespace fs = std::filesystem;
using namespace vesk;
using agent::AgentShared;
using agent::StateSnapshot;

namespace {

// The process id keeps test programs that run at the same time apart. Clearing the folder first
// removes what a crashed run with a reused id may have left, so each test starts empty; the tests
// remove the folder themselves at their end.
fs::path temp_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / fmt::format("vesk-agent-{}-{}", name, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

agent::KnownPrinter printer(std::string name) {
  agent::KnownPrinter p;
  // The id is copied before the name is moved; in the other order the id would be set from a
  // moved-from string.
  p.config.id = name;
  p.config.name = std::move(name);
  p.config.kind = api::PrinterKind::moonraker;
  return p;
}

// An agent object with empty state on a computer with nothing installed.
std::shared_ptr<AgentShared> bare_agent() {
  auto a = std::make_shared<AgentShared>();
  a->server = "https://quillforge.app";
  a->device_name = "desk";
  // Replaces the sources that detection reads, so programs on the machine running the tests can't
  // change the result.
  a->environment_sources = agent::testing::nothing_installed();
  return a;
}

}  // namespace

// Comparing the whole text fixes the key order and shows that unset values are written as null or
// an empty list, not left out. The publish has to come first, since it carries the server and
// device name from the agent into the watch.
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
  // JSON has no infinity, so the writer must give null here; the printer text below expects
  // `"progress":null`.
  p.progress = std::numeric_limits<double>::infinity();
  // Zero seconds left is a real value. It must come out as 0, which a check for truthiness instead
  // of presence would turn into null.
  p.time_left_seconds = 0;
  s.printers.push_back(p);
  s.slicers = {api::Slicer::orcaslicer, api::Slicer::cura};
  const auto text = agent::write_state_snapshot(s);
  EXPECT_NE(
      text.find(
          R"("pairing":{"code":"AB12","verificationUrl":"https://q.example/pair","qrSvg":"<svg/>","expiresAtUnix":1700000000})"),
      std::string::npos)
      << text;
  // The snapshot holds the account as a plain string, but the JSON wraps it in an object with a
  // `name` key.
  EXPECT_NE(text.find(R"("account":{"name":"Ada"})"), std::string::npos);
  EXPECT_NE(
      text.find(
          R"("printers":[{"id":"p1","name":"Mk4","kind":"prusalink","model":null,"state":"printing","progress":null,"timeLeftSeconds":0,"jobName":null,"message":null}])"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("slicers":["orcaslicer","cura"])"), std::string::npos);
}

// Each case compares a complete document. `head` and `tail` hold the keys that don't vary, so a
// case spells out only the stretch from `link` to `printers`; a new key in the snapshot needs
// adding to one of these texts and to the empty-agent test.
TEST(Snapshot, GoldenTexts) {
  const std::string head = R"({"server":"https://q.example","deviceName":"desk",)";
  const std::string tail =
      R"("discovered":[],"scanning":false,"scannedOnce":false,"bambuConnect":false,"bambuConnectForThisOs":false,)"
      R"("slicers":[],"unlinkedByServer":false,"activeJobs":0})";
  // Returns a fresh snapshot each time, so a case can change its copy without affecting the
  // others.
  auto base = [] {
    StateSnapshot s;
    s.server = "https://q.example";
    s.device_name = "desk";
    return s;
  };
  auto bare_printer = [] {
    agent::PrinterStatus p;
    p.id = "p1";
    p.name = "Mk4";
    p.kind = api::PrinterKind::prusalink;
    p.state = api::PrinterState::offline;
    return p;
  };
  struct Case {
    const char* name;
    StateSnapshot snapshot;
    std::string json;
  };
  std::vector<Case> cases;
  cases.push_back({"fresh", base(),
                   head +
                       R"("link":"unlinked","pairing":null,"pairingError":null,"account":null,)"
                       R"("connection":"offline","printers":[],)" +
                       tail});
  {
    auto s = base();
    s.link = api::LinkState::linked;
    s.account = "Ada";
    s.connection = api::ConnectionState::online;
    s.printers.push_back(bare_printer());
    cases.push_back({"a printer with nulls", s,
                     head +
                         R"("link":"linked","pairing":null,"pairingError":null,"account":{"name":"Ada"},)"
                         R"("connection":"online","printers":[{"id":"p1","name":"Mk4","kind":"prusalink",)"
                         R"("model":null,"state":"offline","progress":null,"timeLeftSeconds":null,)"
                         R"("jobName":null,"message":null}],)" +
                         tail});
  }
  {
    auto s = base();
    auto p = bare_printer();
    p.model = "MK4";
    p.state = api::PrinterState::printing;
    // NaN has no JSON form either. The other optional fields are all set here, so this case also
    // shows that one null doesn't disturb its neighbours.
    p.progress = std::nan("");
    p.time_left_seconds = 90;
    p.job_name = "benchy.gcode";
    p.message = "Printing";
    s.printers.push_back(p);
    cases.push_back({"NaN progress", s,
                     head +
                         R"("link":"unlinked","pairing":null,"pairingError":null,"account":null,)"
                         R"("connection":"offline","printers":[{"id":"p1","name":"Mk4","kind":"prusalink",)"
                         R"("model":"MK4","state":"printing","progress":null,"timeLeftSeconds":90,)"
                         R"("jobName":"benchy.gcode","message":"Printing"}],)" +
                         tail});
  }
  {
    auto s = base();
    s.pairing_error = "expired";
    cases.push_back({"an expired code", s,
                     head +
                         R"("link":"unlinked","pairing":null,"pairingError":"expired","account":null,)"
                         R"("connection":"offline","printers":[],)" +
                         tail});
  }
  for (const auto& c : cases) EXPECT_EQ(agent::write_state_snapshot(c.snapshot), c.json) << c.name;
}

// Plain byte order would put "Zeta" (Z is 0x5A) before "beta" (b is 0x62). Compared in lower case,
// the order is alpha, beta, zeta, and then the name starting with U+00C4, whose lower case U+00E4
// lies after z.
TEST(PublishStatus, SortsByUnicodeLowerCaseAndSendsOnlyChanges) {
  auto a = bare_agent();
  {
    auto kp = a->known_printers.lock();
    // The guard ends with this block, before `publish_status` needs the same map.
    for (auto n : {"beta", "Zeta", "\xC3\x84rger", "Alpha"}) kp->emplace(n, printer(n));
  }
  auto rx = a->state_tx.subscribe();
  agent::publish_status(*a);
  auto snap = rx.borrow_and_update();
  std::vector<std::string> names;
  for (const auto& p : snap.printers) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Zeta", "\xC3\x84rger"}));

  // The version counts sends, so comparing it before and after a publish tells whether anything
  // was sent, even when the content looks the same.
  const auto version = a->state_tx.version();
  agent::publish_status(*a);
  EXPECT_EQ(a->state_tx.version(), version);  // nothing changed: no send

  a->running_jobs.lock()->emplace("j1", rt::CancellationToken{});
  agent::publish_status(*a);
  // One added job must cause exactly one send, hence `version + 1` and not merely a different
  // number.
  EXPECT_EQ(a->state_tx.version(), version + 1);
  EXPECT_EQ(a->state_tx.borrow().active_jobs, 1u);
}

// NaN is unequal to itself, so a plain field-by-field comparison would find a difference at every
// publish and wake subscribers without end. The second publish must leave the version where it
// was.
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

// Publishes racing with printer, job, scan and environment changes on other threads. Run
// under ThreadSanitizer by scripts/test-tsan; here it checks that the watch ends holding the
// snapshot of the final state, never an older one.
TEST(PublishStatus, ConcurrentPublishesAndPrinterChanges) {
  auto a = bare_agent();
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  auto rx = a->state_tx.subscribe();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes under its own id, so the final maps hold one entry per thread however
      // the threads interleave.
      const std::string id = fmt::format("p{}", t);
      for (int i = 0; i < kRounds; ++i) {
        // The offset by `t` makes threads do different kinds of change at the same time. Over 300
        // rounds each thread reaches each case 75 times, so by the end every id is in both the
        // printer map and the job map.
        switch ((t + i) % 4) {
          case 0: {
            auto p = printer(id);
            // The value grows with the round, for example 150 / 300 = 0.5, so a repeated printer
            // change is a real difference to publish.
            p.status.progress = i / static_cast<double>(kRounds);
            (*a->known_printers.lock())[id] = std::move(p);
            break;
          }
          // Replaces the token under the same id, so the job count stays at one per thread.
          case 1: a->running_jobs.lock()->insert_or_assign(id, rt::CancellationToken{}); break;
          case 2: a->status.lock()->scanning = i % 2 == 0; break;
          case 3: a->environment.lock()->bambu_connect = i % 3 == 0; break;
        }
        agent::publish_status(*a);
        // Reads through the one shared receiver at rounds 0, 16, 32 and so on, so that reads also
        // race with sends.
        if (i % 16 == 0) (void)rx.borrow_and_update();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Whatever order the publishes took, the last one saw the final state.
  const auto held = a->state_tx.borrow();
  const auto version = a->state_tx.version();
  agent::publish_status(*a);
  EXPECT_EQ(a->state_tx.version(), version);
  EXPECT_EQ(a->state_tx.borrow(), held);
  EXPECT_EQ(held.printers.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(held.active_jobs, static_cast<std::uint64_t>(kThreads));
}

TEST(DetectEnvironment, BambuConnectHandlerAndSlicerChanges) {
  const auto dir = temp_dir("env");
  auto registry = std::make_shared<platform::MemoryRegistry>();
  const auto exe = dir / "Bambu Connect.exe";
  // The temporary stream closes at the end of the statement, so the file is on disk before
  // detection looks for it.
  std::ofstream(exe) << "x";
  // Only the second root has the handler.
  registry->set_text(platform::RegistryRoot::local_machine, u"Software\\Classes\\bambu-connect\\shell\\open\\command",
                     u"", "\"" + exe.string() + "\" \"%1\"");
  auto a = bare_agent();
  a->environment_sources.registry = registry;
  agent::detect_environment(*a);
  EXPECT_TRUE(a->environment.lock()->bambu_connect);
  EXPECT_TRUE(a->state_tx.borrow().bambu_connect);
  // The zero wait takes the permit that detection left. Without taking it here, the `has_permit`
  // check after the second detection would still see this first one.
  EXPECT_TRUE(a->report_wake.notified(rt::CancellationToken{}, std::chrono::milliseconds(0)));

  // The same result again: no publish and no wake-up.
  const auto version = a->state_tx.version();
  agent::detect_environment(*a);
  EXPECT_EQ(a->state_tx.version(), version);
  EXPECT_FALSE(a->report_wake.has_permit());

  // A handler whose executable is gone: not installed, program folders not searched.
  fs::create_directories(dir / "pf" / "Bambu Connect");
  // A copy that a folder search would find. The false result below therefore shows that a
  // registered handler decides the answer even when its executable is missing.
  std::ofstream(dir / "pf" / "Bambu Connect" / "Bambu Connect.exe") << "x";
  a->environment_sources.env = platform::env_from({{"ProgramFiles", (dir / "pf").string()}});
  // Only the executable goes; the registry entry still points at it.
  fs::remove(exe);
  agent::detect_environment(*a);
  EXPECT_FALSE(a->environment.lock()->bambu_connect);
  fs::remove_all(dir);
}

TEST(DetectEnvironment, SlicersOfTheDesktopInSlicerOrderAndTheirChanges) {
  const auto dir = temp_dir("desktop");
  // Creates the parent folders and a file with the owner's execute permission, so that it can
  // count as a program.
  auto script = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  fs::create_directories(dir / "home/.local/share/applications");
  // The entry's command ends in the `%F` field code, while the expected executable below is the
  // bare path, so detection has to separate the program from its arguments.
  std::ofstream(dir / "home/.local/share/applications/cura.desktop")
      << "[Desktop Entry]\nType=Application\nName=UltiMaker Cura\nExec=" << (dir / "opt/cura/cura").string() << " %F\n";
  script(dir / "opt/cura/cura");
  script(dir / "bin/prusa-slicer");

  auto a = bare_agent();
  // All three variables point below the temporary folder, which keeps the slicers and desktop
  // entries of the real user out of the search.
  a->environment_sources.env = platform::env_from({{"HOME", (dir / "home").string()},
                                                   {"XDG_DATA_DIRS", (dir / "share").string()},
                                                   {"PATH", (dir / "bin").string()}});
  agent::detect_environment(*a);
  // The two are found in different ways, prusa-slicer through `PATH` and cura through its desktop
  // entry, yet they form one list in a fixed order. The snapshot carries just the slicer kinds,
  // without the paths.
  const std::vector<launcher::FoundSlicer> both = {
      {launcher::Executable{dir / "bin/prusa-slicer"}, api::Slicer::prusaslicer},
      {launcher::Executable{dir / "opt/cura/cura"}, api::Slicer::cura},
  };
  EXPECT_EQ(a->environment.lock()->slicers, both);
  EXPECT_EQ(a->state_tx.borrow().slicers, (std::vector{api::Slicer::prusaslicer, api::Slicer::cura}));
  // Takes the first wake-up, so the same check after the removal can succeed only through a new
  // one.
  EXPECT_TRUE(a->report_wake.notified(rt::CancellationToken{}, std::chrono::milliseconds(0)));

  // The next detection sees an uninstalled slicer gone.
  fs::remove(dir / "bin/prusa-slicer");
  agent::detect_environment(*a);
  EXPECT_EQ(a->state_tx.borrow().slicers, std::vector{api::Slicer::cura});
  EXPECT_TRUE(a->report_wake.notified(rt::CancellationToken{}, std::chrono::milliseconds(0)));
  fs::remove_all(dir);
}

TEST(DetectEnvironment, ProgramFoldersWhenNoHandler) {
  const auto dir = temp_dir("pf");
  fs::create_directories(dir / "BambuConnect");
  std::ofstream(dir / "BambuConnect" / "Bambu Connect.exe") << "x";
  // With an empty registry there is no handler to decide, so the program folders are searched. The
  // folder name has no space here, unlike in the handler test; with no `ProgramFiles` set there is
  // nowhere to look and the answer is false.
  EXPECT_TRUE(slicers::bambu_connect_installed(platform::MemoryRegistry{},
                                               platform::env_from({{"ProgramFiles", dir.string()}})));
  EXPECT_FALSE(slicers::bambu_connect_installed(platform::MemoryRegistry{}, platform::env_from({})));
  fs::remove_all(dir);
}

TEST(UpdateSettings, ChangeStaysInMemoryWhenSaveFails) {
  auto a = bare_agent();
  const auto dir = temp_dir("settings");
  a->paths.config_dir = dir / "missing" / "deeper";  // no such folder: the save fails
  {
    // Captures the log for this block only, so the warning count covers just the failing save.
    agent::testing::LogCapture logs;
    agent::update_settings(*a, [](store::Config& c) { c.start_at_login = true; });
    std::size_t warnings = 0;
    for (const auto& line : logs.lines())
      warnings += line.starts_with("warning vesk_core::agent: couldn't save settings: ");
    EXPECT_EQ(warnings, 1u);
  }
  EXPECT_EQ(agent::start_at_login_setting(*a), std::optional<bool>(true));
  // A failed save must not create the missing folders as a side effect.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  a->paths.config_dir = dir;
  // The same agent saves again once its folder exists, so an earlier failure doesn't stop later
  // saves.
  agent::update_settings(*a, [](store::Config& c) { c.start_at_login = false; });
  EXPECT_TRUE(fs::exists(dir / "config.json"));
  EXPECT_EQ(agent::start_at_login_setting(*a), std::optional<bool>(false));
  fs::remove_all(dir);
}

// The key is the lower-case host, followed by a dash and the port unless that is the scheme's
// default: 443 with https and 80 with http add nothing, 8080 with http adds "-8080". Brackets and
// colons of an IPv6 host each become a dash. User, path, query and fragment play no part, and a
// URL without a host gives "server". Dots are replaced only when the whole key is one or two of
// them, so "...-8080" keeps its dots.
TEST(ServerKey, FromServiceUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://192.0.2.10", "192.0.2.10"},
      {"https://192.0.2.10:443", "192.0.2.10"},
      {"http://192.0.2.10:8080/sub", "192.0.2.10-8080"},
      {"http://[::1]:3000", "---1--3000"},
      {"file:///C:/service", "server"},
      {"https://Quillforge.APP/", "quillforge.app"},
      {"http://localhost:80", "localhost"},
      // Dots alone would name the store root or the folder above it.
      {"http://../", "--"},
      {"http://./", "-"},
      {"http://...:8080", "...-8080"},
      // Every spelling of one host is one key: the host as the URL parser reads it.
      {"http://[2001:0db8:0:0:0:0:0:1]/", "-2001-db8--1-"},
      {"http://[2001:db8::1]/", "-2001-db8--1-"},
      {"https://ex%41mple.com", "example.com"},
      {"https://example.com:0443", "example.com"},
      {"http://%31%32%37.0.0.1:8080", "127.0.0.1-8080"},
      {"http://u:p@Example.com:8080/x?y#z", "example.com-8080"},
  };
  for (auto [url, key] : cases) EXPECT_EQ(agent::server_key(url), key) << url;
}

namespace {

// Deliberately against the agent's lock order, in ways one function's analysis can't see: the
// lock taken wrong way round is taken inside the function called.
void publish_holding_printers(AgentShared& a) {
  // This guard lives until the function returns, so the printers are still locked during the call
  // below.
  auto printers = a.known_printers.lock();
  agent::set_connection_state(a, api::ConnectionState::online);  // takes `status`
}

// Both locks are visible in this one body, so the static analysis is switched off to let the wrong
// order compile and reach the run-time check.
void queue_holding_scan(AgentShared& a) VESK_NO_THREAD_SAFETY_ANALYSIS {
  auto scan = a.last_scan.lock();
  auto reports = a.job_reports.lock();
}

// The in-flight list may be locked only while `job_reports` is held; here it is taken with nothing
// around it.
void in_flight_alone(AgentShared& a) { a.reports_in_flight.lock()->clear(); }

}  // namespace

// The order the agent states for its locks is held in a Debug build across functions: each way
// it takes them passes, and the wrong way round stops the program at once.
TEST(AgentLockOrder, StatedOrdersPassWrongWayRoundAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "the lock order is checked only in Debug builds";
#else
  // In this style the test program is started afresh for each death check, instead of carrying on
  // from a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // earlier tests' tasks may still be ending
  auto a = bare_agent();
  {
    // `running` stays locked to the end of the block, so `finished_jobs` and `session_token` are
    // each taken inside it, one after the other.
    auto running = a->running_jobs.lock();
    { auto finished = a->finished_jobs.lock(); }
    auto slot = a->session_token.lock();
  }
  {
    // Four guards held together, from the outermost to the innermost. `queue_holding_scan` breaks
    // this order by taking the last one first.
    auto written = a->owed_written.lock();
    auto reports = a->job_reports.lock();
    auto in_flight = a->reports_in_flight.lock();
    auto scan = a->last_scan.lock();
  }
  {
    auto status = a->status.lock();
    { auto printers = a->known_printers.lock(); }
    auto pairing = a->pairing_token.lock();
  }
  // Called with no lock held, since it takes `status` itself. The check below shows that it also
  // publishes.
  agent::set_connection_state(*a, api::ConnectionState::online);
  EXPECT_EQ(a->state_tx.borrow().connection, api::ConnectionState::online);

  // The forbidden locking happens in a child process, so this process goes on with its locks free.
  // The pattern must match the child's error output, which keeps an unrelated crash from passing.
  EXPECT_DEATH(publish_holding_printers(*a), "assertion failed: .*comes after it");
  EXPECT_DEATH(queue_holding_scan(*a), "assertion failed: .*comes after it");
  // A different message from the two above: this is a lock missing its outer lock, not two locks
  // in the wrong order.
  EXPECT_DEATH(in_flight_alone(*a), "assertion failed: .*outside the one it belongs inside");
#endif
}
