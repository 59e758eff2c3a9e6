#include "runner/watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "log/log.hpp"
#include "runner/ending.hpp"

namespace vesk::runner {
namespace {

using adapters::PrintOutcome;
using api::JobStatus;
using api::PrinterState;
using Kind = WatchEvent::Kind;

WatchPhase first_phase(WatchStart start) {
  switch (start) {
    case WatchStart::handed_over: return WatchPhase::awaiting_start;
    case WatchStart::confirmed: return WatchPhase::confirmed_start;
    case WatchStart::resumed: return WatchPhase::resumed;
  }
  return WatchPhase::awaiting_start;
}

// An absent value counts as 0 in the thinning comparisons.
bool moved_enough(std::optional<double> now, std::optional<double> before, std::optional<std::uint64_t> left_now,
                  std::optional<std::uint64_t> left_before) {
  if (std::fabs(now.value_or(0.0) - before.value_or(0.0)) >= 0.005) return true;
  const std::uint64_t a = left_now.value_or(0);
  const std::uint64_t b = left_before.value_or(0);
  return (a > b ? a - b : b - a) >= 60;
}

}  // namespace

Watch::Watch(WatchStart start, std::string printer_name)
    : phase_(first_phase(start)), printer_(std::move(printer_name)) {}

WatchStep Watch::to(WatchPhase phase, WatchAction action) {
  phase_ = phase;
  WatchStep s;
  s.phase = phase;
  s.action = action;
  return s;
}

WatchStep Watch::end(JobStatus status, std::optional<std::string> text) {
  WatchStep s = to(WatchPhase::ended, WatchAction::finish);
  s.status = status;
  s.text = std::move(text);
  s.progress = last_progress_;
  return s;
}

WatchStep Watch::step(const WatchEvent& event) {
  switch (phase_) {
    case WatchPhase::awaiting_start:
    case WatchPhase::confirmed_start:
    case WatchPhase::started:
    case WatchPhase::resumed: return on_watching(event);
    case WatchPhase::cancelling: return on_cancel(event);
    case WatchPhase::checking_cancel: return on_cancel_check(event);
    case WatchPhase::ended:
    case WatchPhase::left: break;
  }
  return to(phase_, WatchAction::stop);
}

// Between two waits: the printer's state decides, in the order of its rows.
WatchStep Watch::on_watching(const WatchEvent& event) {
  switch (event.kind) {
    case Kind::no_answer: return to(phase_, WatchAction::poll);
    // The agent is stopping or the link is forgotten: the print goes on, and the next start
    // resumes watching it.
    case Kind::session_ended: return to(WatchPhase::left, WatchAction::stop);
    case Kind::job_cancelled: {
      before_cancel_ = phase_;
      return to(WatchPhase::cancelling, WatchAction::cancel_print);
    }
    case Kind::status: break;
    case Kind::cancel_done:
    case Kind::cancel_failed:
    case Kind::nothing_to_cancel: return to(phase_, WatchAction::poll);  // no cancel was asked
  }
  const adapters::AdapterStatus& status = event.status;
  switch (status.state) {
    case PrinterState::printing:
    case PrinterState::paused: return on_printing(status);
    case PrinterState::finished:
      // A print the printer said it started may be over before the first look.
      if (phase_ == WatchPhase::awaiting_start) return start_test(event);
      return end(JobStatus::done);
    case PrinterState::idle:
      if (quick_polls()) return start_test(event);
      return on_idle(status);
    case PrinterState::error:
      return end(JobStatus::failed, status.message.value_or(fmt::format("{} reported an error", printer_)));
    // Neither trips the start time-out: the printer may come back and print.
    case PrinterState::offline:
    case PrinterState::needs_approval: break;
  }
  return to(phase_, WatchAction::poll);
}

WatchStep Watch::on_printing(const adapters::AdapterStatus& status) {
  const WatchPhase next = phase_ == WatchPhase::resumed ? WatchPhase::resumed : WatchPhase::started;
  if (status.progress) last_progress_ = status.progress;
  if (status.job_name) seen_name_ = status.job_name;
  // OctoPrint's "Cancelling" says how the print ends; what it leaves afterwards may not.
  if (status.outcome) seen_outcome_ = status.outcome;
  if (last_reported_ &&
      !moved_enough(status.progress, last_reported_->progress, status.time_left, last_reported_->time_left)) {
    return to(next, WatchAction::poll);
  }
  last_reported_ = Reported{status.progress, status.time_left};
  WatchStep s = to(next, WatchAction::report);
  s.progress = status.progress;
  s.time_left = status.time_left;
  return s;
}

// An idle printer after the print: its own outcome first (when it speaks of the file seen
// printing), then one seen while printing, then the progress.
WatchStep Watch::on_idle(const adapters::AdapterStatus& status) {
  std::optional<PrintOutcome> outcome = status.outcome;
  if (status.job_name && seen_name_ && *status.job_name != *seen_name_) outcome.reset();  // another print's
  if (!outcome) outcome = seen_outcome_;
  if (outcome == PrintOutcome::done) return end(JobStatus::done);
  if (outcome == PrintOutcome::failed) return end(JobStatus::failed, status.message);
  if (outcome == PrintOutcome::cancelled) return end(JobStatus::cancelled);
  if (last_progress_ && *last_progress_ >= 0.99) return end(JobStatus::done);
  if (phase_ == WatchPhase::resumed) return end(JobStatus::failed, std::string(kRestartedText));
  return end(JobStatus::failed, fmt::format("{} stopped the print", printer_));
}

WatchStep Watch::start_test(const WatchEvent& event) {
  if (event.past_start_timeout) return end(JobStatus::failed, fmt::format("{} didn't start the print", printer_));
  return to(phase_, WatchAction::poll);
}

WatchStep Watch::on_cancel(const WatchEvent& event) {
  switch (event.kind) {
    case Kind::cancel_done: return end(JobStatus::cancelled);
    case Kind::nothing_to_cancel:
      // The print may have ended just before the cancel: the printer's state now tells how.
      cancel_error_ = adapter_error_text(event.error.value_or(adapters::AdapterError::no_print()), printer_);
      return to(WatchPhase::checking_cancel, WatchAction::read_after_cancel);
    case Kind::cancel_failed:
      return end(JobStatus::failed,
                 fmt::format("Couldn't cancel: {}",
                             adapter_error_text(event.error.value_or(adapters::AdapterError::other("")), printer_)));
    case Kind::status:
    case Kind::no_answer:
    case Kind::job_cancelled:
    case Kind::session_ended: break;
  }
  // Only the cancel's answer follows a cancel_print; anything else leaves it to be asked.
  return to(phase_, WatchAction::cancel_print);
}

WatchStep Watch::on_cancel_check(const WatchEvent& event) {
  if (event.kind != Kind::status) return end(JobStatus::cancelled);  // nothing to tell otherwise
  const adapters::AdapterStatus& status = event.status;
  switch (status.state) {
    case PrinterState::finished:
      if (before_cancel_ != WatchPhase::awaiting_start) return end(JobStatus::done);
      break;
    case PrinterState::error:
      return end(JobStatus::failed, status.message.value_or(fmt::format("{} reported an error", printer_)));
    case PrinterState::printing:
    case PrinterState::paused:
      // Still printing, yet nothing to cancel: the print goes on without us.
      if (status.outcome != PrintOutcome::cancelled) {
        return end(JobStatus::failed, fmt::format("Couldn't cancel: {}", cancel_error_.value_or("")));
      }
      break;
    case PrinterState::idle:
    case PrinterState::offline:
    case PrinterState::needs_approval: break;
  }
  return end(JobStatus::cancelled);
}

void watch_print(const RunnerEnv& env, const std::shared_ptr<adapters::PrinterAdapter>& adapter,
                 const std::string& printer_name, const store::WatchedJob& watched,
                 const rt::CancellationToken& job_token, WatchStart start) {
  const auto start_instant = std::chrono::steady_clock::now();
  Watch watch(start, printer_name);
  // Printer calls run to their end: the job token is watched only between them.
  const rt::CancellationToken call_token;

  // A status under the call bound, passed on to the agent as the printer's live state.
  auto read_status = [&]() -> WatchEvent {
    auto answer = adapters::with_printer_timeout<adapters::AdapterStatus>(
        [&adapter](const rt::CancellationToken& t) { return adapter->status(t); }, call_token,
        env.timings.job_status_bound);
    if (!answer) return {};
    if (!*answer) {
      log::get(log::kRunner)->debug("{}: {}", printer_name, adapters::fmt_adapter_error(answer->error()));
      return {};
    }
    env.reporter->report_printer_status(watched.printer_id, **answer);
    return {Kind::status, std::move(**answer), std::nullopt,
            std::chrono::steady_clock::now() - start_instant > env.start_timeout};
  };
  auto wait_then_read = [&]() -> WatchEvent {
    const rt::Duration interval =
        watch.quick_polls() ? std::min(env.poll_interval, env.timings.job_first_poll_max) : env.poll_interval;
    if (job_token.wait_for(interval)) {
      return {env.session_token.is_cancelled() ? Kind::session_ended : Kind::job_cancelled, {}, std::nullopt, false};
    }
    return read_status();
  };
  auto cancel_print = [&]() -> WatchEvent {
    auto cancelled = adapter->cancel(call_token);
    if (cancelled) return {Kind::cancel_done, {}, std::nullopt, false};
    const bool nothing = cancelled.error().kind == adapters::AdapterError::Kind::no_print;
    return {nothing ? Kind::nothing_to_cancel : Kind::cancel_failed, {}, cancelled.error(), false};
  };

  WatchStep step{watch.phase(), WatchAction::poll};
  for (;;) {
    WatchEvent event;
    switch (step.action) {
      case WatchAction::report:
        env.reporter->update_job(
            JobReport{watched.job_id, JobStatus::printing, step.progress, step.time_left, std::nullopt});
        event = wait_then_read();
        break;
      case WatchAction::poll: event = wait_then_read(); break;
      case WatchAction::cancel_print: event = cancel_print(); break;
      case WatchAction::read_after_cancel: event = read_status(); break;
      case WatchAction::finish:
        finish_job(*env.reporter, watched, printer_name, step.status, std::move(step.text), step.progress);
        return;
      case WatchAction::stop: return;
    }
    step = watch.step(event);
  }
}

}  // namespace vesk::runner
