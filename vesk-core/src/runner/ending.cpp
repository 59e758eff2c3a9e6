/*
 * Ends a watched print for the service and the user: a last status report, the end of the watch,
 * then a notice. It also words a printer's failure as a sentence for the user. finish_job gets a
 * print's duration by subtracting the start time kept in the watched job from the clock.
 */
#include "runner/ending.hpp"

#include <fmt/format.h>

#include <chrono>

#include "runner/names.hpp"

namespace vesk::runner {

using api::JobStatus;

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // The count is signed, so a negative one must be caught before the cast makes it huge.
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
    // These kinds have no fixed sentence, so the adapter's own text reaches the user.
    case Kind::answer:
    case Kind::other: break;
  }
  return error.text;
}

void finish_job(JobReporter& reporter, const store::WatchedJob& watched, const std::string& printer_name,
                JobStatus status, std::optional<std::string> failure, std::optional<double> progress) {
  // A finished print reports full progress whatever the caller passed; other endings keep the
  // caller's value, which may be empty.
  reporter.update_job(JobReport{watched.job_id, status, status == JobStatus::done ? std::optional(1.0) : progress,
                                std::nullopt, failure});
  reporter.unwatch_job(watched.job_id);
  switch (status) {
    case JobStatus::done: {
      const std::uint64_t now = unix_now();
      // Started at 1000 and ended at 4600 gives 3600 seconds. If the clock was set back to 900,
      // this gives 0 where the unsigned subtraction would wrap.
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

}  // namespace vesk::runner
