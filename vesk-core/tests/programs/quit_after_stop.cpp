// Quits the way the desktop program does: a linked agent with every kind of task under way (the
// event stream reading, the report loop and the periodic scan waiting, a job watching its print,
// a resume task looking for a printer that never comes, a one-shot scan), then stop_agent and a
// return from main at once, without waiting for anything.
//
// Usage: vesk-quit-after-stop <service-url> <home-folder>
// Exit status: 0 after the stop, 2 when the agent can't be built, 3 when the session never got
// under way.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/construct.hpp"
#include "agent/lifecycle.hpp"
#include "agent/scan.hpp"
#include "../agent_scan_stub.hpp"
#include "platform/registry_memory.hpp"

using namespace std::chrono_literals;
using namespace vesk;

namespace {

// Holds the exit open for a moment after the program's own static objects would have been
// destroyed, so a task that still touches one of them shows up instead of slipping through.
void hold_exit_open() { std::this_thread::sleep_for(300ms); }

rt::Timings quick_timings() {
  rt::Timings t;
  t.api_connect = 2s;
  t.api_request = 5s;
  t.event_backoff = {30ms, 30ms, 30ms, 30ms};
  t.report_settle = 10ms;
  t.report_interval_start = 100ms;
  t.report_busy_interval = 50ms;
  t.environment_watch = 20ms;
  t.periodic_scan = 30ms;
  t.job_poll_interval = 20ms;
  t.job_first_poll_max = 10ms;
  t.job_fetch_retry = {10ms, 10ms, 10ms};
  t.resume_give_up = 30s;
  t.printer_connect = 1s;
  t.printer_request = 2s;
  t.printer_poll_busy = 10ms;
  t.printer_poll_idle = 10ms;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <service-url> <home-folder>\n", argv[0]);
    return 2;
  }
  std::atexit(hold_exit_open);

  agent::AgentOptions o;
  o.server = argv[1];
  o.version = "1.0.0";
  o.device_name = "quitter";
  o.env = platform::env_from({{"QUILLFORGE_VESK_HOME", argv[2]}, {"QUILLFORGE_VESK_SECRETS", "file"}});
  o.environment_sources = {std::make_shared<platform::MemoryRegistry>(), platform::env_from({})};
  o.timings = quick_timings();
  auto made = agent::new_agent(std::move(o));
  if (!made) {
    std::fprintf(stderr, "no agent: %s\n", made.error().c_str());
    return 2;
  }
  auto a = *made;
  a->scan_sources = agent::testing::stub_scan_sources({}, 50ms);  // scans are busy at the stop
  agent::start_agent(a);

  // Bounded: online, the printer known and printing, a job watching its print beside the old
  // watched one.
  bool going = false;
  for (int i = 0; i < 1000 && !going; ++i) {
    const auto s = agent::current_snapshot(*a);
    const auto watched = a->config.lock()->watched_jobs.size();
    going = s.connection == api::ConnectionState::online && !s.printers.empty() &&
            s.printers.front().state == api::PrinterState::printing && s.active_jobs >= 1 && watched >= 2;
    if (!going) std::this_thread::sleep_for(10ms);
  }
  if (!going) {
    std::fprintf(stderr, "the session never got under way\n");
    agent::stop_agent(*a);
    return 3;
  }
  agent::spawn_scan(a);
  std::this_thread::sleep_for(20ms);
  agent::stop_agent(*a);
  return 0;
}
