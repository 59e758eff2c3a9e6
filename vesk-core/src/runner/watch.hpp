#pragma once
// The print watcher: follows a print the printer took until it ends, as one explicit state
// machine. `Watch::step` is the whole judgement, from the state the watcher is in and what it
// has just learned to what happens next; `watch_print` only waits, calls the printer and does
// what the step says.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapter.hpp"
#include "api/records.hpp"
#include "rt/cancel.hpp"
#include "runner/env.hpp"
#include "store/config.hpp"

namespace vesk::runner {

// How a watch begins.
enum class WatchStart : std::uint8_t {
  handed_over,  // the printer took the file and starts the print itself
  confirmed,    // the printer answered that the print has started
  resumed,      // taken up again after a restart: the print counts as started
};

// The watcher's states.
enum class WatchPhase : std::uint8_t {
  awaiting_start,   // handed over, not yet seen printing: quick polls, the start time-out
  confirmed_start,  // said started, not yet seen printing: quick polls; seen finished, it is done
  started,          // seen printing or paused
  resumed,          // taken up after a restart: an idle printer is judged at once, never timed out
  cancelling,       // the job was cancelled: the printer's cancel is under way
  checking_cancel,  // the printer had nothing to cancel: its state now tells how the print ended
  ended,            // the final report is made
  left,             // the linked session ended: nothing reported, the watched job stays saved
};

// What the watcher has just learned.
struct WatchEvent {
  enum class Kind : std::uint8_t {
    status,             // a status arrived
    no_answer,          // the status call failed or ran out of time
    job_cancelled,      // the job token ended a wait; the session goes on
    session_ended,      // the session token (the job token's parent) ended a wait
    cancel_done,        // the printer took the cancel
    cancel_failed,      // the printer's cancel failed
    nothing_to_cancel,  // the printer had no print to cancel
  };
  Kind kind = Kind::no_answer;
  adapters::AdapterStatus status{};             // status
  std::optional<adapters::AdapterError> error;  // cancel_failed, nothing_to_cancel
  bool past_start_timeout = false;              // status: the start time-out has passed
};

// What the watcher does next.
enum class WatchAction : std::uint8_t {
  poll,               // wait, then read the status
  report,             // report the print's progress, then poll
  cancel_print,       // call the printer's cancel
  read_after_cancel,  // read the status once, at once
  finish,             // `finish_job` with the step's status, text and progress
  stop,               // return without a report
};

struct WatchStep {
  WatchPhase phase = WatchPhase::awaiting_start;  // the state after the step
  WatchAction action = WatchAction::poll;
  api::JobStatus status = api::JobStatus::printing;  // report: printing; finish: the end status
  std::optional<std::string> text;                   // finish: the failure text
  std::optional<double> progress;                    // report: the status's; finish: the last seen
  std::optional<std::uint64_t> time_left;            // report: the status's
};

// One watch: its state and what it remembers of the print.
class Watch {
 public:
  Watch(WatchStart start, std::string printer_name);

  // The one transition table: from the state and the event to the next state and action.
  WatchStep step(const WatchEvent& event);

  WatchPhase phase() const { return phase_; }
  // Quick first polls until the print is seen or known started by the printer's say-so.
  bool quick_polls() const { return phase_ == WatchPhase::awaiting_start || phase_ == WatchPhase::confirmed_start; }

 private:
  struct Reported {
    std::optional<double> progress;
    std::optional<std::uint64_t> time_left;
  };

  WatchStep on_watching(const WatchEvent& event);
  WatchStep on_printing(const adapters::AdapterStatus& status);
  WatchStep on_idle(const adapters::AdapterStatus& status);
  WatchStep on_cancel(const WatchEvent& event);
  WatchStep on_cancel_check(const WatchEvent& event);
  WatchStep start_test(const WatchEvent& event);
  WatchStep to(WatchPhase phase, WatchAction action);
  WatchStep end(api::JobStatus status, std::optional<std::string> text = std::nullopt);

  WatchPhase phase_;
  WatchPhase before_cancel_ = WatchPhase::awaiting_start;  // the state the job's cancel came in
  std::string printer_;
  std::optional<double> last_progress_;                 // of the latest printing or paused status that had one
  std::optional<Reported> last_reported_;               // none: nothing reported yet
  std::optional<std::string> seen_name_;                // the file seen printing
  std::optional<adapters::PrintOutcome> seen_outcome_;  // an outcome seen while printing or paused
  std::optional<std::string> cancel_error_;             // why the printer had nothing to cancel
};

// Follows a print until it ends (then `finish_job` has reported it) or until the linked
// session ends (then nothing is reported and the watched job stays saved).
void watch_print(const RunnerEnv& env, const std::shared_ptr<adapters::PrinterAdapter>& adapter,
                 const std::string& printer_name, const store::WatchedJob& watched,
                 const rt::CancellationToken& job_token, WatchStart start);

}  // namespace vesk::runner
