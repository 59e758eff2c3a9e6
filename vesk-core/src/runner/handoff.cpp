#include "runner/handoff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "adapters/printer_http.hpp"
#include "log/log.hpp"
#include "runner/names.hpp"
#include "slicers.hpp"

namespace vesk::runner {
namespace {

using api::JobStatus;
using api::PrinterState;

void report(const RunnerEnv& env, const std::string& id, JobStatus status, std::optional<std::string> error = {},
            std::optional<double> progress = {}, std::optional<std::uint64_t> time_left = {}) {
  env.reporter->update_job(JobReport{id, status, progress, time_left, std::move(error)});
}

void remove_job_folder(const RunnerEnv& env, const std::string& job_id) {
  std::error_code ec;
  std::filesystem::remove_all(env.jobs_folder / safe_file_name(job_id), ec);
}

// The printer has the whole file but its answer didn't come in time, or the job's token ended
// the wait: its own status says whether it prints the file (a started print), else the send
// stays failed.
adapters::AdapterResult<adapters::Handover> settle_unanswered(const RunnerEnv& env, adapters::PrinterAdapter& adapter,
                                                              const api::Job& job, adapters::AdapterError error) {
  const rt::CancellationToken call_token;  // bounded, and run to its end like the watcher's calls
  auto answer = adapters::with_printer_timeout<adapters::AdapterStatus>(
      [&adapter](const rt::CancellationToken& t) { return adapter.status(t); }, call_token,
      env.timings.job_status_bound);
  if (!answer || !*answer) return std::unexpected(std::move(error));
  const adapters::AdapterStatus& status = **answer;
  const bool busy = status.state == PrinterState::printing || status.state == PrinterState::paused;
  // A print of another file is not this job's.
  const auto named = [&](const std::string& shown) {
    const std::string last = std::filesystem::path(shown).filename().string();
    return last == job.file.name || last == adapters::printer_file_name(job.file.name);
  };
  if (busy && (!status.job_name || named(*status.job_name))) return adapters::Handover::started;
  return std::unexpected(std::move(error));
}

void hand_off_print(const RunnerEnv& env, const api::Job& job, const std::filesystem::path& file,
                    const rt::CancellationToken& job_token) {
  if (!job.printer) {
    report(env, job.id, JobStatus::failed, "The job has no printer");
    return;
  }
  const api::PrinterConfig& printer = *job.printer;
  std::optional<api::Credentials> credentials;
  if (env.credentials) credentials = env.credentials(printer.id);
  const auto adapter = env.adapters->make_adapter(printer, credentials);

  auto sent = adapter->send(file, job.file.name, job_token);
  if (!sent && sent.error().kind == adapters::AdapterError::Kind::unanswered) {
    log::get(log::kRunner)->info("job {}: {}", job.id, adapters::fmt_adapter_error(sent.error()));
    sent = settle_unanswered(env, *adapter, job, sent.error());
  }
  if (!sent && job_token.is_cancelled()) {
    report_cancelled(env, job.id);
    return;
  }
  if (!sent) {
    std::string text = adapter_error_text(sent.error(), printer.name);
    report(env, job.id, JobStatus::failed, text);
    env.reporter->send_notice(fmt::format("Couldn't print on {}", printer.name), std::move(text));
    return;
  }
  if (*sent == adapters::Handover::elsewhere) {
    report(env, job.id, JobStatus::handed_off);
    env.reporter->send_notice("Sent to Bambu Connect",
                              fmt::format("{}: check the plate and filament in Bambu Connect, then press Print.",
                                          job.file.name));
    return;
  }

  report(env, job.id, JobStatus::printing, std::nullopt, 0.0);
  env.reporter->send_notice(fmt::format("Started on {}", printer.name), job.file.name);
  const store::WatchedJob watched{job.id, printer.id, job.file.name, unix_now()};
  env.reporter->watch_job(watched);
  watch_print(env, adapter, printer.name, watched, job_token, false, *sent == adapters::Handover::started);
  remove_job_folder(env, job.id);
}

void hand_off_open(const RunnerEnv& env, const api::Job& job, const std::filesystem::path& file) {
  if (!job.slicer) {
    report(env, job.id, JobStatus::failed, "No slicer was chosen");
    return;
  }
  const std::string_view name = slicers::display_name(*job.slicer);
  std::optional<launcher::FoundSlicer> found;
  if (env.slicers) {
    for (auto& s : env.slicers()) {
      if (s.slicer == *job.slicer) {
        found = std::move(s);
        break;
      }
    }
  }
  if (!found) {
    report(env, job.id, JobStatus::failed, fmt::format("{} isn't installed on this computer", name));
    return;
  }
  auto opened = env.opener->open_in_slicer(file, *found);
  if (!opened) {
    report(env, job.id, JobStatus::failed, opened.error());
    return;
  }
  report(env, job.id, JobStatus::handed_off);
  env.reporter->send_notice(fmt::format("Opened in {}", name), job.file.name);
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

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::string adapter_error_text(const adapters::AdapterError& error, std::string_view printer_name) {
  using Kind = adapters::AdapterError::Kind;
  switch (error.kind) {
    case Kind::unreachable:
      return fmt::format("Couldn't reach {}. Check that it's on and on the same network as this computer.",
                         printer_name);
    case Kind::refused:
      return fmt::format("{} refused the password or API key. Update it on {}.", printer_name, kSiteName);
    case Kind::busy: return fmt::format("{} is busy with another print.", printer_name);
    case Kind::no_print: return fmt::format("{} has no print to cancel.", printer_name);
    case Kind::unanswered:
      return fmt::format("{} took the file but didn't answer in time, and isn't printing it.", printer_name);
    case Kind::answer:
    case Kind::other: break;
  }
  return error.text;
}

void report_cancelled(const RunnerEnv& env, const std::string& job_id) {
  if (env.session_token.is_cancelled()) return;
  report(env, job_id, JobStatus::cancelled);
}

void hand_off(const RunnerEnv& env, const api::Job& job, const std::filesystem::path& file,
              const rt::CancellationToken& job_token) {
  if (job.action == api::JobAction::open) {
    hand_off_open(env, job, file);
  } else {
    hand_off_print(env, job, file, job_token);
  }
}

void finish_job(JobReporter& reporter, const store::WatchedJob& watched, const std::string& printer_name,
                JobStatus status, std::optional<std::string> failure, std::optional<double> progress) {
  reporter.update_job(JobReport{watched.job_id, status, status == JobStatus::done ? std::optional(1.0) : progress,
                                std::nullopt, failure});
  reporter.unwatch_job(watched.job_id);
  switch (status) {
    case JobStatus::done: {
      const std::uint64_t now = unix_now();
      const std::uint64_t took = now > watched.started_at_unix ? now - watched.started_at_unix : 0;
      reporter.send_notice(fmt::format("Finished on {}", printer_name),
                           fmt::format("{} ({})", watched.file_name, time_left_text(took)));
      break;
    }
    case JobStatus::failed:
      reporter.send_notice(fmt::format("Print failed on {}", printer_name), failure ? *failure : watched.file_name);
      break;
    case JobStatus::cancelled:
      reporter.send_notice(fmt::format("Cancelled on {}", printer_name), watched.file_name);
      break;
    default: break;
  }
}

void watch_print(const RunnerEnv& env, const std::shared_ptr<adapters::PrinterAdapter>& adapter,
                 const std::string& printer_name, const store::WatchedJob& watched,
                 const rt::CancellationToken& job_token, bool resumed, bool start_confirmed) {
  struct Reported {
    std::optional<double> progress;
    std::optional<std::uint64_t> time_left;
  };
  const auto start = std::chrono::steady_clock::now();
  bool seen_started = false;
  std::optional<double> last_progress;
  std::optional<Reported> last_reported;
  // Printer calls run to their end: the job token is watched only between them.
  const rt::CancellationToken call_token;
  auto finish = [&](JobStatus status, std::optional<std::string> text = std::nullopt) {
    finish_job(*env.reporter, watched, printer_name, status, std::move(text), last_progress);
  };
  auto error_text = [&](const adapters::AdapterStatus& status) {
    return status.message ? *status.message : fmt::format("{} reported an error", printer_name);
  };
  // A status under the call bound, passed on to the agent; none when the call failed or
  // didn't answer in time.
  auto read_status = [&]() -> std::optional<adapters::AdapterStatus> {
    auto answer = adapters::with_printer_timeout<adapters::AdapterStatus>(
        [adapter](const rt::CancellationToken& t) { return adapter->status(t); }, call_token,
        env.timings.job_status_bound);
    if (!answer) return std::nullopt;
    if (!*answer) {
      log::get(log::kRunner)->debug("{}: {}", printer_name, adapters::fmt_adapter_error(answer->error()));
      return std::nullopt;
    }
    env.reporter->report_printer_status(watched.printer_id, **answer);
    return std::move(**answer);
  };
  // The printer had nothing to cancel: the print may have ended just before the cancel, so
  // its state now tells how.
  auto finish_without_a_print = [&](const adapters::AdapterError& error) {
    const auto status = read_status();
    const PrinterState state = status ? status->state : PrinterState::offline;
    if (state == PrinterState::finished && (seen_started || resumed || start_confirmed)) {
      finish(JobStatus::done);
    } else if (state == PrinterState::error) {
      finish(JobStatus::failed, error_text(*status));
    } else if ((state == PrinterState::printing || state == PrinterState::paused) &&
               status->outcome != adapters::PrintOutcome::cancelled) {
      finish(JobStatus::failed, fmt::format("Couldn't cancel: {}", adapter_error_text(error, printer_name)));
    } else {
      finish(JobStatus::cancelled);
    }
  };

  for (;;) {
    const rt::Duration interval =
        seen_started || resumed ? env.poll_interval : std::min(env.poll_interval, env.timings.job_first_poll_max);
    if (job_token.wait_for(interval)) {
      if (env.session_token.is_cancelled()) return;
      auto cancelled = adapter->cancel(call_token);
      if (cancelled) {
        finish(JobStatus::cancelled);
      } else if (cancelled.error().kind == adapters::AdapterError::Kind::no_print) {
        finish_without_a_print(cancelled.error());
      } else {
        finish(JobStatus::failed,
               fmt::format("Couldn't cancel: {}", adapter_error_text(cancelled.error(), printer_name)));
      }
      return;
    }

    auto answer = read_status();
    if (!answer) continue;
    const adapters::AdapterStatus& status = *answer;

    auto start_test = [&]() -> bool {
      if (std::chrono::steady_clock::now() - start > env.start_timeout) {
        finish(JobStatus::failed, fmt::format("{} didn't start the print", printer_name));
        return true;
      }
      return false;
    };

    switch (status.state) {
      case PrinterState::printing:
      case PrinterState::paused: {
        seen_started = true;
        if (status.progress) last_progress = status.progress;
        if (!last_reported ||
            moved_enough(status.progress, last_reported->progress, status.time_left, last_reported->time_left)) {
          env.reporter->update_job(
              JobReport{watched.job_id, JobStatus::printing, status.progress, status.time_left, std::nullopt});
          last_reported = Reported{status.progress, status.time_left};
        }
        break;
      }
      case PrinterState::finished:
        // A print the printer said it started may be over before the first status.
        if (seen_started || resumed || start_confirmed) {
          finish(JobStatus::done);
          return;
        }
        if (start_test()) return;
        break;
      case PrinterState::idle:
        if (!seen_started && !resumed) {
          if (start_test()) return;
          break;
        }
        // The printer's own outcome comes first; only without one does the progress decide.
        if (status.outcome == adapters::PrintOutcome::done) {  // NOLINT(bugprone-branch-clone)
          finish(JobStatus::done);
        } else if (status.outcome == adapters::PrintOutcome::failed) {
          finish(JobStatus::failed, status.message);
        } else if (status.outcome == adapters::PrintOutcome::cancelled) {
          finish(JobStatus::cancelled);
        } else if (last_progress && *last_progress >= 0.99) {
          finish(JobStatus::done);
        } else if (resumed) {
          finish(JobStatus::failed, std::string(kRestartedText));
        } else {
          finish(JobStatus::failed, fmt::format("{} stopped the print", printer_name));
        }
        return;
      case PrinterState::error: finish(JobStatus::failed, error_text(status)); return;
      case PrinterState::offline:
      case PrinterState::needs_approval: break;
    }
  }
}

}  // namespace vesk::runner
