/*
 * Lays out a temporary home folder, starts a fake service and builds an agent against it, so tests
 * can drive the agent and read its state from outside. When `linked` is set, the config file and
 * the token are written under the same server key before new_agent runs. Tests then wait by
 * polling published snapshots or the agent's locked fields. Teardown cancels the work, stops the
 * service and waits for tasks to end before the agent is dropped.
 */
#pragma once
// A linked agent built by new_agent in a temporary home folder, talking to a fake service on
// loopback, with every delay shortened; and a log capture. Shared by the job and event-stream
// tests.

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "agent/construct.hpp"
#include "agent/shared.hpp"
#include "agent_nothing_installed.hpp"
#include "fakes/fake_service.hpp"
#include "log/log.hpp"
#include "platform/registry_memory.hpp"
#include "rt/task.hpp"
#include "store/config.hpp"
#include "store/secrets.hpp"

namespace vesk::agent::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Intervals and retries drop to tens of milliseconds while connect and request limits stay at a
// second or more, so waiting is short but a slow machine isn't taken for a failed service.
inline rt::Timings short_timings() {
  rt::Timings t;
  t.api_connect = 2s;
  t.api_request = 5s;
  t.api_stall = 2s;
  t.event_stall = 3s;
  t.event_backoff = {30ms, 30ms, 30ms, 30ms};
  t.job_poll_interval = 40ms;
  t.job_first_poll_max = 20ms;
  t.job_start_timeout = 5s;
  t.job_status_bound = 2s;
  t.job_fetch_retry = {10ms, 10ms, 10ms};
  t.resume_give_up = 300ms;
  t.printer_connect = 1s;
  t.printer_request = 2s;
  t.printer_status_bound = 2s;
  t.printer_poll_busy = 50ms;
  t.printer_poll_idle = 100ms;
  return t;
}

// Waits for `pred` with a bound, polling.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try covers a condition that came true during the final sleep, and gives a zero
  // timeout its one check. `pred` may run many times, so it mustn't change what it tests.
  return pred();
}

// Collects log lines ("level target: text") while it lives; logging goes back to the default
// afterwards.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { log::init(log::parse_filter("debug").value(), false, sink_); }
  // Restores the default setup, not whatever was active before, so captures mustn't be nested.
  ~LogCapture() { log::init(log::Filter::default_filter(), false); }
  std::vector<std::string> lines() const { return sink_->lines(); }
  bool has(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() const {
      // Called from the test's thread without the lock base_sink holds around sink_it_, so the
      // list has its own mutex and the caller gets a copy.
      std::lock_guard lock(lines_mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // logger_name and payload only view the message's memory, so their text is copied into the
      // line here.
      std::string line = fmt::format("{} {}: {}", spdlog::level::to_string_view(msg.level),
                                     std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                     std::string_view(msg.payload.data(), msg.payload.size()));
      std::lock_guard lock(lines_mutex_);
      lines_.push_back(std::move(line));
    }
    void flush_() override {}

   private:
    mutable std::mutex lines_mutex_;
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Sink> sink_;
};

class LinkedAgent {
 public:
  static constexpr const char* kToken = "tok-123";

  explicit LinkedAgent(rt::Timings timings = short_timings(), bool linked = true) {
    // The process id separates test programs running at once. Two fixtures alive in one test would
    // share the folder; one after another works, as it's emptied first. Needs a running test,
    // since current_test_info() is null outside one.
    home_ = fs::temp_directory_path() / fmt::format("vesk-agent-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    secrets = std::make_shared<store::FileStore>(home_ / "test-secrets.json");
    const auto key = server_key(svc.base_url());
    if (linked) {
      store::Config config;
      config.agent_id = "agent-1";
      config.account = api::Account{"Ada"};
      fs::create_directories(home_ / "config" / key);
      EXPECT_TRUE(store::save_config(config, home_ / "config" / key / store::kConfigFileName));
      EXPECT_TRUE(secrets->set(store::token_key(key), kToken));
      svc.set_token(kToken);
    }
    AgentOptions o;
    o.server = svc.base_url();
    o.version = "1.2.3";
    o.device_name = "desk";
    o.secrets = secrets;
    o.env = platform::env_from({{"QUILLFORGE_VESK_HOME", home_.string()}});
    o.environment_sources = agent::testing::nothing_installed();
    o.timings = std::move(timings);
    auto made = new_agent(std::move(o));
    EXPECT_TRUE(made) << (made ? std::string() : made.error());
    if (made) agent = *made;
  }

  ~LinkedAgent() {
    if (agent) {
      agent->shutdown_token.cancel();
      // Copies the token out, so the slot is unlocked again before cancel() runs.
      const std::optional<rt::CancellationToken> session = *agent->session_token.lock();
      if (session) session->cancel();
    }
    svc.stop();
    // Tasks may still use the agent and its folder, so they must end before either goes.
    EXPECT_TRUE(rt::wait_for_no_tasks(15s)) << "tasks still running: " << rt::live_tasks();
    agent.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  LinkedAgent(const LinkedAgent&) = delete;
  LinkedAgent& operator=(const LinkedAgent&) = delete;

  // A new linked session: its token (a child of the root) goes into the slot.
  rt::CancellationToken begin_session() {
    // Being a child, it also ends when the root is cancelled. A token already in the slot is
    // replaced without being cancelled.
    auto token = agent->shutdown_token.child();
    *agent->session_token.lock() = token;
    return token;
  }

  const fs::path& home() const { return home_; }
  fs::path config_file() const { return agent->paths.config_dir / store::kConfigFileName; }
  store::Config saved_config() const { return store::load_config(agent->paths.config_dir); }
  StateSnapshot snapshot() const { return agent->state_tx.borrow(); }
  bool wait_snapshot(const std::function<bool(const StateSnapshot&)>& pred, std::chrono::milliseconds timeout = 10s) {
    return eventually([&] { return pred(snapshot()); }, timeout);
  }
  bool job_running(const std::string& id) { return agent->running_jobs.lock()->contains(id); }
  bool job_finished(const std::string& id) { return agent->finished_jobs.lock()->contains(id); }
  std::vector<runner::JobReport> job_reports() { return *agent->job_reports.lock(); }

  fakes::FakeService svc;
  std::shared_ptr<store::FileStore> secrets;
  std::shared_ptr<AgentShared> agent;

 private:
  fs::path home_;
};

}  // namespace vesk::agent::testing
