// Quitting: stop_agent followed by the end of the process, with tasks still ending, exits
// cleanly. The quitting program is a separate process (tests/programs/quit_after_stop.cpp) so
// that its exit is a real one; it talks to a fake service and a fake Moonraker run here.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/construct.hpp"
#include "fakes/fake_printers.hpp"
#include "fakes/fake_service.hpp"
#include "store/config.hpp"
#include "store/secrets.hpp"

extern char** environ;

using namespace std::chrono_literals;
using namespace vesk;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  bool ended = false;  // within the time bound
  int status = 0;      // as waitpid gives it
  std::string output;  // stdout and stderr together
};

// Runs the program with its output in `log`, calling `tick` while it runs; kills it when it
// runs past `bound`.
Outcome run(const std::vector<std::string>& args, const fs::path& log, std::chrono::milliseconds bound,
            const std::function<void()>& tick) {
  Outcome out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    out.output = std::string("can't start: ") + std::strerror(rc);
    return out;
  }
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &out.status, WNOHANG) == pid) {
      out.ended = true;
      break;
    }
    tick();
    std::this_thread::sleep_for(10ms);
  }
  if (!out.ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &out.status, 0);
  }
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  out.output = text.str();
  return out;
}

}  // namespace

TEST(Quitting, StopThenExitWithTasksStillEndingIsClean) {
  fakes::FakeService svc;
  fakes::FakeMoonraker printer;
  // Printing from the upload on: the job's watch (and its resumed watch in later runs) keeps
  // waiting for the end.
  auto print_once_uploaded = [&printer] {
    for (const auto& r : printer.requests()) {
      if (r.method == "POST" && r.path == "/server/files/upload") {
        printer.set_objects_json(
            R"({"webhooks":{"state":"ready"},"print_stats":{"state":"printing","filename":"a.gcode","print_duration":6.0,"message":""},"virtual_sdcard":{"progress":0.2}})");
        return;
      }
    }
  };
  const auto printer_json =
      fmt::format(R"({{"id":"p1","kind":"moonraker","name":"Voron","host":"127.0.0.1","port":{}}})", printer.port());
  svc.set_token("tok-q");
  svc.set_printers("[" + printer_json + "]");
  svc.add_job({.id = "j1", .printer_json = printer_json, .file_bytes = std::string(2000, ';')});

  const auto home = fs::temp_directory_path() / fmt::format("vesk-quit-{}", ::getpid());
  fs::remove_all(home);
  const auto key = agent::server_key(svc.base_url());
  const auto config_dir = home / "config" / key;
  fs::create_directories(config_dir);
  store::Config config;
  config.agent_id = "agent-q";
  config.account = api::Account{"Ada"};
  // A print whose printer the account no longer has: its resume task keeps looking.
  config.watched_jobs.push_back({"j-old", "p-gone", "old.gcode", 1'700'000'000});
  ASSERT_TRUE(store::save_config(config, config_dir / store::kConfigFileName));
  ASSERT_TRUE(store::FileStore(config_dir / "secrets.json").set(store::token_key(key), "tok-q"));

  // A few runs, since what goes wrong at exit depends on which task is where.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const auto printer_requests_before = printer.requests().size();
    const auto out =
        run({VESK_QUIT_AFTER_STOP, svc.base_url(), home.string()}, home / "quit.log", 60s, print_once_uploaded);
    ASSERT_TRUE(out.ended) << "the program didn't end:\n" << out.output;
    ASSERT_TRUE(WIFEXITED(out.status)) << "ended by signal " << WTERMSIG(out.status) << ":\n" << out.output;
    EXPECT_EQ(WEXITSTATUS(out.status), 0) << out.output;
    for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "runtime error", "pure virtual", "terminate called"})
      EXPECT_EQ(out.output.find(bad), std::string::npos) << bad << ":\n" << out.output;
    EXPECT_GT(printer.requests().size(), printer_requests_before) << "the printer was being watched";
    EXPECT_TRUE(svc.wait_for_event_connections(static_cast<std::size_t>(round) + 1, 1s));
    svc.set_job_status("j1", "printing");  // as the service has it now; later runs resume the watch
  }
  // The stops didn't end the watched prints: both entries are there for the next start, and
  // the job was sent to the printer once.
  std::size_t uploads = 0;
  for (const auto& r : printer.requests()) uploads += r.method == "POST" && r.path == "/server/files/upload";
  EXPECT_EQ(uploads, 1u);
  const auto saved = store::load_config(config_dir);
  std::vector<std::string> ids;
  for (const auto& w : saved.watched_jobs) ids.push_back(w.job_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"j-old", "j1"}));
  svc.stop();
  fs::remove_all(home);
}
