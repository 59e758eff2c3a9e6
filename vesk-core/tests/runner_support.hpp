/*
 * Replaces the runner's surroundings so that a test can run a watch or a hand-off without a
 * printer, a network or a slicer. A test loads the status script and the canned results first,
 * starts the code under test, then reads back copies of what was recorded. Each recording class
 * guards its records with its own mutex, because the code under test may run on another task while
 * the test thread waits or reads. The remaining helpers build statuses, make a temporary folder
 * and shorten the time limits.
 */
#pragma once
// Test peers of the job runner: a reporter and an opener that record every call, a printer
// adapter that answers from a script, and a factory that hands it out.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

#include "runner/env.hpp"

namespace vesk::runner {

// Readable failures of report comparisons.
inline void PrintTo(const JobReport& r, std::ostream* os) {
  *os << "{" << r.id << " status=" << static_cast<int>(r.status) << " progress=";
  // An absent progress prints as "-", so a failure message tells it from a progress of 0.
  if (r.progress) *os << *r.progress;
  else *os << "-";
  *os << " left=";
  if (r.time_left_seconds) *os << *r.time_left_seconds;
  else *os << "-";
  *os << " error=" << r.error.value_or("-") << "}";
}

}  // namespace vesk::runner

namespace vesk::runner::testing {

using namespace std::chrono_literals;

// The defaulted comparison covers both strings, which lets a test compare whole lists of notices
// at once.
struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};
inline void PrintTo(const Notice& n, std::ostream* os) { *os << "{" << n.title << " | " << n.body << "}"; }

// A reporter that records every call; tests wait on it with a bound.
class RecordingReporter final : public JobReporter {
 public:
  void update_job(JobReport report) override {
    push([&] { reports_.push_back(std::move(report)); });
  }
  void watch_job(store::WatchedJob job) override {
    push([&] { watched_.push_back(std::move(job)); });
  }
  void unwatch_job(const std::string& job_id) override {
    push([&] { unwatched_.push_back(job_id); });
  }
  void send_notice(std::string title, std::string body) override {
    push([&] { notices_.push_back({std::move(title), std::move(body)}); });
  }
  // The status arrives by reference and is copied into the list, so the record outlives the
  // caller's object.
  void report_printer_status(const std::string& printer_id, const adapters::AdapterStatus& status) override {
    push([&] { printer_statuses_.emplace_back(printer_id, status); });
  }

  // The getters return copies made under the lock; a test can walk the result while the watch goes
  // on adding to the list.
  std::vector<JobReport> reports() const { return get(reports_); }
  std::vector<store::WatchedJob> watched() const { return get(watched_); }
  std::vector<std::string> unwatched() const { return get(unwatched_); }
  std::vector<Notice> notices() const { return get(notices_); }
  std::vector<std::pair<std::string, adapters::AdapterStatus>> printer_statuses() const {
    return get(printer_statuses_);
  }

  // Waits until `pred` holds for this reporter, at most `timeout`.
  bool wait(const std::function<bool(const RecordingReporter&)>& pred, std::chrono::milliseconds timeout = 10s) const {
    // The predicate runs with the mutex released, since it calls getters such as reports() that
    // lock the same non-recursive mutex and would deadlock. wait_for needs the lock held again
    // when the predicate returns. The result is false if the time runs out with the predicate
    // still false.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      lock.unlock();
      const bool ok = pred(*this);
      lock.lock();
      return ok;
    });
  }

 private:
  // Changes a list under the lock and wakes the waiters after releasing it, so a woken thread
  // doesn't run straight into a held mutex. A recording that bypassed this would leave wait()
  // asleep until its time-out.
  template <class F>
  void push(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    cv_.notify_all();
  }
  // The copy is finished before the guard is destroyed, so no half-changed list is returned.
  template <class T>
  T get(const T& v) const {
    std::lock_guard lock(mutex_);
    return v;
  }

  // Mutable because the const getters and wait() have to lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<JobReport> reports_;
  std::vector<store::WatchedJob> watched_;
  std::vector<std::string> unwatched_;
  std::vector<Notice> notices_;
  std::vector<std::pair<std::string, adapters::AdapterStatus>> printer_statuses_;
};

class RecordingOpener final : public launcher::Opener {
 public:
  std::expected<void, std::string> open_target(std::string_view target) const override {
    std::lock_guard lock(mutex_);
    targets_.emplace_back(target);
    return {};
  }
  // The call is recorded before the error is looked at, so a failing open still shows up in
  // opened().
  std::expected<void, std::string> open_in_slicer(const std::filesystem::path& file,
                                                  const launcher::FoundSlicer& slicer) const override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(file, slicer);
    if (error_) return std::unexpected(*error_);
    return {};
  }
  // The error stays set: from here on open_in_slicer fails on each call, while open_target still
  // succeeds.
  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  std::vector<std::pair<std::filesystem::path, launcher::FoundSlicer>> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> targets_;
  mutable std::vector<std::pair<std::filesystem::path, launcher::FoundSlicer>> opened_;
  std::optional<std::string> error_;
};

// One scripted answer to a status call: a status, an error, or no answer until the call's
// token is cancelled (the caller's time limit).
struct Hang {};
using StatusStep = std::variant<adapters::AdapterStatus, adapters::AdapterError, Hang>;

// Arguments after the state can be left out from the right; st(printing, 0.25, 900) is a quarter
// done with 900 seconds left. The job name isn't set here.
inline adapters::AdapterStatus st(api::PrinterState state, std::optional<double> progress = std::nullopt,
                                  std::optional<std::uint64_t> time_left = std::nullopt,
                                  std::optional<adapters::PrintOutcome> outcome = std::nullopt,
                                  std::optional<std::string> message = std::nullopt) {
  adapters::AdapterStatus s;
  s.state = state;
  s.progress = progress;
  s.time_left = time_left;
  s.outcome = outcome;
  s.message = std::move(message);
  return s;
}

// Answers status calls from a script; the last step repeats once the script is used up.
class ScriptedAdapter final : public adapters::PrinterAdapter {
 public:
  explicit ScriptedAdapter(std::vector<StatusStep> steps = {}) : steps_(steps.begin(), steps.end()) {}

  adapters::AdapterResult<adapters::AdapterStatus> status(const rt::CancellationToken& token) override {
    // With an empty script this default status is the answer.
    StatusStep step = adapters::AdapterStatus{};
    {
      // The lock covers just the choice of the step. Holding it through the wait below would block
      // cancel() and the counters for as long as the call hangs.
      std::lock_guard lock(mutex_);
      ++status_calls_;
      if (!steps_.empty()) {
        step = steps_.front();
        // The last step is never removed: with idle, printing, finished, the third call and those
        // after it all answer finished.
        if (steps_.size() > 1) steps_.pop_front();
      }
    }
    if (auto* s = std::get_if<adapters::AdapterStatus>(&step)) return *s;
    if (auto* e = std::get_if<adapters::AdapterError>(&step)) return std::unexpected(*e);
    // A Hang step ends when the token is cancelled, or after 10 s so that a test can't hang for
    // good.
    token.wait_for(10s);
    return std::unexpected(adapters::AdapterError::unreachable("timed out"));
  }

  adapters::AdapterResult<adapters::Handover> send(const std::filesystem::path& path, const std::string& name,
                                                   const rt::CancellationToken& token) override {
    {
      std::lock_guard lock(mutex_);
      sent_.emplace_back(path, name);
      // Looked up at the moment of the send, because the file's folder may be gone by the time the
      // test checks.
      sent_exists_ = std::filesystem::exists(path);
    }
    if (send_blocks_) {
      token.wait_for(10s);
      return std::unexpected(adapters::AdapterError::other("cancelled"));
    }
    return send_result_;
  }

  // A non-empty follow-up script replaces what is left of the old one, whether the cancel itself
  // is set to succeed or to fail.
  adapters::AdapterResult<void> cancel(const rt::CancellationToken&) override {
    std::lock_guard lock(mutex_);
    ++cancel_calls_;
    if (!after_cancel_.empty()) steps_.assign(after_cancel_.begin(), after_cancel_.end());
    return cancel_result_;
  }

  bool reports_status() const override { return true; }

  // These setters take no lock, so call them before the code under test starts.
  void set_send_result(adapters::AdapterResult<adapters::Handover> r) { send_result_ = std::move(r); }
  void set_send_blocks() { send_blocks_ = true; }
  void set_cancel_result(adapters::AdapterResult<void> r) { cancel_result_ = std::move(r); }
  // The status script from the cancel on (empty: the script goes on as it was).
  void set_steps_after_cancel(std::vector<StatusStep> steps) { after_cancel_ = std::move(steps); }
  int status_calls() const {
    std::lock_guard lock(mutex_);
    return status_calls_;
  }
  int cancel_calls() const {
    std::lock_guard lock(mutex_);
    return cancel_calls_;
  }
  std::vector<std::pair<std::filesystem::path, std::string>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool sent_file_existed() const {
    std::lock_guard lock(mutex_);
    return sent_exists_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<StatusStep> steps_;
  int status_calls_ = 0;
  int cancel_calls_ = 0;
  std::vector<std::pair<std::filesystem::path, std::string>> sent_;
  bool sent_exists_ = false;
  bool send_blocks_ = false;
  adapters::AdapterResult<adapters::Handover> send_result_ = adapters::Handover::starting;
  adapters::AdapterResult<void> cancel_result_{};
  std::vector<StatusStep> after_cancel_;
};

// Hands out one adapter and records what it was asked for.
class FixedFactory final : public adapters::AdapterFactory {
 public:
  explicit FixedFactory(std::shared_ptr<adapters::PrinterAdapter> adapter) : adapter_(std::move(adapter)) {}
  // Each call returns the same shared adapter, so the test can keep its own pointer to script it
  // and read its counters.
  std::shared_ptr<adapters::PrinterAdapter> make_adapter(
      const api::PrinterConfig& config, const std::optional<api::Credentials>& credentials) const override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(config, credentials);
    return adapter_;
  }
  std::vector<std::pair<api::PrinterConfig, std::optional<api::Credentials>>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::shared_ptr<adapters::PrinterAdapter> adapter_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<api::PrinterConfig, std::optional<api::Credentials>>> calls_;
};

// A temporary folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-runner-XXXXXX").string();
    // mkdtemp writes the unique name over the X characters in place, hence the writable string and
    // the copy to path_ afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a file system error from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Short timings for tests; nothing here waits for the program's real constants.
inline rt::Timings short_timings() {
  rt::Timings t;
  t.job_first_poll_max = 5ms;
  // A Hang step waits up to 10 s for its token, so this bound must be far shorter for the time
  // limit to be what ends it.
  t.job_status_bound = 150ms;
  t.job_fetch_retry = {10ms, 20ms, 30ms};
  return t;
}

}  // namespace vesk::runner::testing
