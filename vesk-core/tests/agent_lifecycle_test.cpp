/*
 * Checks which folders age out of the jobs folder, then takes whole agents through new_agent,
 * start_agent and stop_agent on temporary folders. Each agent gets its own home and a made-up set
 * of installed programs, so the machine's own set-up doesn't show. Order matters: construction
 * reads the token and the settings, so these are written first, and the scan sources are swapped
 * before the start. Background work is followed through the session token, the snapshot in
 * state_tx and the fake service. After a stop the tests wait for the tasks to end before they
 * remove the folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/construct.hpp"
#include "agent/lifecycle.hpp"
#include "agent/scan.hpp"
#include "agent_nothing_installed.hpp"
#include "agent_scan_stub.hpp"
#include "fakes/fake_service.hpp"
#include "platform/registry_memory.hpp"
#include "rt/task.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vesk;

namespace {

// The process id keeps test runs side by side apart, and the name keeps the tests of one process
// apart, so each test needs its own. Whatever an earlier run left under the same path is removed
// first.
fs::path fresh_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / fmt::format("vesk-lifecycle-{}-{}", name, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// File times have a clock of their own, whose epoch may differ from the system clock's, hence the
// conversion. A negative age gives a time ahead of now: -3600 s is one hour in the future.
void set_age(const fs::path& p, std::chrono::system_clock::time_point now, std::chrono::seconds age) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(now - age));
}

// The home is fresh and its secrets file doesn't exist yet, so there is no token and the agent
// comes up unlinked.
std::shared_ptr<agent::AgentShared> make_agent(const fs::path& home) {
  agent::AgentOptions o;
  o.server = "https://quillforge.example/portal/";
  o.version = "1.0.0";
  o.device_name = "desk";
  o.secrets = std::make_shared<store::FileStore>(home / "secrets.json");
  o.env = platform::env_from({{"QUILLFORGE_VESK_HOME", home.string()}});
  o.environment_sources = agent::testing::nothing_installed();
  auto a = agent::new_agent(o);
  EXPECT_TRUE(a) << a.error();
  return *a;
}

}  // namespace

TEST(CleanJobsFolder, RemovesOnlyFoldersStrictlyOlderThanTheAge) {
  const auto jobs = fresh_dir("jobs");
  rt::ManualClock clock;
  // Cut to whole seconds and set back on the clock. With half a second left over, the entry aged
  // exactly one week would count as 604800.5 s old and be removed.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock.now());
  clock.set(now);
  constexpr std::chrono::seconds week{604800};
  struct Entry {
    const char* name;
    bool folder;
    std::chrono::seconds age;
    bool stays;
  };
  // The limit is 604800 s: 604801 s goes, 604800 s stays. A time in the future gives a negative
  // age and stays too. The plain file stays at four weeks, because only folders are removed.
  const Entry entries[] = {
      {"old", true, week + 1s, false},
      {"exactly", true, week, true},
      {"young", true, 10s, true},
      {"future", true, -3600s, true},
      {"old-file.gcode", false, week * 4, true},
  };
  for (const auto& e : entries) {
    const auto p = jobs / e.name;
    if (e.folder) {
      fs::create_directories(p);
      std::ofstream(p / "model.gcode") << "G28";
      set_age(p / "model.gcode", now, e.age);
    } else {
      std::ofstream(p) << "x";
    }
    // Done last: creating model.gcode inside a folder moves the folder's own time to the present,
    // which would make the old one look young.
    set_age(p, now, e.age);
  }
  agent::clean_jobs_folder(jobs, week, clock);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(jobs / e.name), e.stays) << e.name;
  agent::clean_jobs_folder(jobs / "missing", week, clock);  // no folder: nothing happens
  fs::remove_all(jobs);
}

TEST(Lifecycle, ShellOperationsOnAnUnlinkedAgent) {
  const auto home = fresh_dir("ops");
  auto a = make_agent(home);
  EXPECT_FALSE(agent::is_linked(*a));
  // The page's path takes the place of the server's own: the agent was given /portal/ after the
  // host, and nothing of it is left in the result.
  EXPECT_EQ(agent::service_page_url(*a, "/dashboard/printers"), "https://quillforge.example/dashboard/printers");
  EXPECT_EQ(agent::current_snapshot(*a), a->state_tx.borrow());

  auto notices = agent::subscribe_notices(*a);
  a->notices.send({"t", "b"});
  auto n = notices.recv(rt::CancellationToken{}, 1s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->title, "t");

  // The version moves when a new snapshot is published, so an equal one below shows that the
  // setting went to the file alone.
  const auto version = a->state_tx.version();
  agent::set_start_at_login(*a, true);
  EXPECT_EQ(agent::start_at_login_setting(*a), std::optional<bool>(true));
  EXPECT_EQ(a->state_tx.version(), version);  // not part of the snapshot
  // peek() gives EOF for a missing file as well as for an empty one. The setting is on disk by the
  // time the call returns.
  EXPECT_NE(std::ifstream(a->paths.config_dir / "config.json").peek(), EOF);

  // Start while unlinked runs only the environment watch; stop ends it.
  agent::start_agent(a);
  EXPECT_FALSE(a->session_token.lock()->has_value());
  agent::stop_agent(*a);
  EXPECT_TRUE(a->shutdown_token.is_cancelled());
  // Tasks may still be winding down when stop_agent returns; the folder is removed only after they
  // have ended.
  EXPECT_TRUE(rt::wait_for_no_tasks(10s));
  fs::remove_all(home);
}

TEST(Lifecycle, LinkedStartRunsTheSessionAndASecondSessionReplacesIt) {
  const auto home = fresh_dir("linked");
  vesk::fakes::FakeService service;
  service.set_token("tok");
  service.set_printers("[]");

  agent::AgentOptions o;
  o.server = service.base_url();
  o.version = "1.0.0";
  o.device_name = "desk";
  o.secrets = std::make_shared<store::FileStore>(home / "secrets.json");
  o.env = platform::env_from({{"QUILLFORGE_VESK_HOME", home.string()}});
  o.environment_sources = agent::testing::nothing_installed();
  o.timings.report_settle = 10ms;
  o.timings.event_backoff = {20ms};
  o.timings.environment_watch = 50ms;
  const auto key = agent::server_key(o.server);
  // A link is made of two parts: the token in the secret store and the account in config.json.
  // Both are filed under the server key, which has to come from the same address the agent is
  // given, or new_agent would find neither.
  ASSERT_TRUE(o.secrets->set(store::token_key(key), "tok"));
  fs::create_directories(home / "config" / key);
  std::ofstream(home / "config" / key / "config.json") << R"({"account":{"name":"Ada"}})";

  auto a = agent::new_agent(o);
  ASSERT_TRUE(a) << a.error();
  // Raised by the scan's task and read on the test's thread, hence atomic.
  std::atomic<int> scans{0};
  (*a)->scan_sources = agent::testing::stub_scan_sources({}, {}, [&] { ++scans; });
  ASSERT_TRUE(agent::is_linked(**a));

  agent::start_agent(*a);
  ASSERT_TRUE(service.wait_for_event_connections(1, 10s));
  ASSERT_TRUE(service.wait_for_requests("/api/vesk/report", 1, 10s));
  // One star goes through the lock and one through the optional. The token is copied, because the
  // second session overwrites the slot.
  const auto first = **(*a)->session_token.lock();

  // A second session (as a second pairing approval would start) ends the first one.
  agent::start_linked_tasks(*a);
  // The first session is already cancelled when start_linked_tasks returns, so no wait is needed.
  EXPECT_TRUE(first.is_cancelled());
  ASSERT_TRUE(service.wait_for_event_connections(2, 10s));
  EXPECT_GE(scans.load(), 1);  // the periodic scan ran at once, through the agent's sources

  const auto second = **(*a)->session_token.lock();
  agent::stop_agent(**a);
  // The ended session stays in its slot, so what its work still adds is told from an unlinked one's.
  ASSERT_TRUE((*a)->session_token.lock()->has_value());
  EXPECT_TRUE((*a)->session_token.lock()->value().same_as(second));
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_TRUE(rt::wait_for_no_tasks(20s));
  a->reset();
  service.stop();
  fs::remove_all(home);
}

TEST(Lifecycle, SlicersDetectedAtConstructionAndAgainByTheEnvironmentWatch) {
  const auto home = fresh_dir("slicers");
  // The file gets the execute permission so that it can pass as a program; nothing here runs it.
  auto program = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  const auto desktop = home / "desktop";
  fs::create_directories(desktop / "share/applications");
  std::ofstream(desktop / "share/applications/PrusaSlicer.desktop")
      << "[Desktop Entry]\nType=Application\nName=PrusaSlicer\nExec=prusa-slicer %F\n";
  program(desktop / "bin/prusa-slicer");

  agent::AgentOptions o;
  o.server = "https://quillforge.example";
  o.version = "1.0.0";
  o.device_name = "desk";
  o.secrets = std::make_shared<store::FileStore>(home / "secrets.json");
  o.env = platform::env_from({{"QUILLFORGE_VESK_HOME", home.string()}});
  // The search sees only this made-up desktop. The menu entry lies below XDG_DATA_DIRS and names
  // the bare command prusa-slicer, which is in the folder given as PATH; the registry is empty.
  o.environment_sources = {std::make_shared<platform::MemoryRegistry>(),
                           platform::env_from({{"HOME", (desktop / "home").string()},
                                               {"XDG_DATA_DIRS", (desktop / "share").string()},
                                               {"PATH", (desktop / "bin").string()}})};
  o.timings.environment_watch = 50ms;
  auto made = agent::new_agent(o);
  ASSERT_TRUE(made) << made.error();
  auto a = *made;
  // Already there before start_agent, so the first search belongs to construction and not to the
  // watch.
  EXPECT_EQ(a->state_tx.borrow().slicers, std::vector{api::Slicer::prusaslicer});

  // An AppImage saved after the start is found by the next round of the watch.
  agent::start_agent(a);
  const fs::path app_image = desktop / "home/Applications/OrcaSlicer_Linux_V2.2.0.AppImage";
  // home/Applications didn't exist until now, so the watch has to notice a folder that appears
  // after the start.
  program(app_image);
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The watch goes round every 50 ms; ten seconds is only the limit for a slow machine. If it runs
  // out, the loop ends and the comparison below fails.
  while (a->state_tx.borrow().slicers.size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  // OrcaSlicer comes first although it was found later, so the list isn't in order of discovery.
  EXPECT_EQ(a->state_tx.borrow().slicers, (std::vector{api::Slicer::orcaslicer, api::Slicer::prusaslicer}));
  EXPECT_EQ(a->environment.lock()->slicers.front().target, launcher::LaunchTarget{launcher::Executable{app_image}});

  agent::stop_agent(*a);
  EXPECT_TRUE(rt::wait_for_no_tasks(10s));
  fs::remove_all(home);
}
