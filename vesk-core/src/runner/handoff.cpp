/*
 * Takes a downloaded job file to its end, by one of two paths chosen from the job's action. The
 * print path sends the file through an adapter, asks the printer's status if the send got no
 * answer, and then either reports the failure, leaves the job with another program, or watches the
 * print. The open path looks up the chosen slicer among those found now and opens the file in it.
 * Both paths tell the agent of each outcome through the env's reporter.
 */
#include "runner/handoff.hpp"

#include <fmt/format.h>

#include <system_error>

#include "adapters/printer_http.hpp"
#include "adapters/prusalink.hpp"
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

// The folder name must be made with the same safe_file_name call as when the folder was created.
// Errors are ignored, so a folder that can't be removed doesn't change the job's outcome.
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
  // Either the bounded call or the status inside it can fail; both ways the caller gets the send's
  // original error, not this one.
  if (!answer || !*answer) return std::unexpected(std::move(error));
  const adapters::AdapterStatus& status = **answer;
  const bool busy = status.state == PrinterState::printing || status.state == PrinterState::paused;
  // A print of another file is not this job's.
  const auto named = [&](const std::string& shown) {
    // The printer may show a path, so only its last part counts: "usb/part.gcode" is compared as
    // "part.gcode", with the job's plain name and with the two forms the adapters' naming
    // functions make of it.
    const std::string last = std::filesystem::path(shown).filename().string();
    return last == job.file.name || last == adapters::printer_file_name(job.file.name) ||
           last == adapters::prusalink_file_name(job.file.name);
  };
  // A busy printer that names no file is taken to be printing this job; one that names another
  // file is not.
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
    // The result replaces the send's, so a print found running takes the same way below as one the
    // printer confirmed.
    sent = settle_unanswered(env, *adapter, job, sent.error());
  }
  // Only a failed send ends as cancelled. If the file got through, the print goes on to the
  // watcher even with the token ended, and the watcher is given that token.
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
  // The print starts in another program, so there is nothing to watch: the job ends here and its
  // folder stays.
  if (*sent == adapters::Handover::elsewhere) {
    report(env, job.id, JobStatus::handed_off);
    env.reporter->send_notice("Sent to Bambu Connect",
                              fmt::format("{}: check the plate and filament in Bambu Connect, then press Print.",
                                          job.file.name));
    return;
  }

  report(env, job.id, JobStatus::printing, std::nullopt, 0.0);
  env.reporter->send_notice(fmt::format("Started on {}", printer.name), job.file.name);
  // The start time is taken after the send, so the duration in the final notice leaves out the
  // upload.
  const store::WatchedJob watched{job.id, printer.id, job.file.name, unix_now()};
  env.reporter->watch_job(watched);
  watch_print(env, adapter, printer.name, watched, job_token,
              *sent == adapters::Handover::started ? WatchStart::confirmed : WatchStart::handed_over);
  // Reached only once watch_print has returned; the other endings in this function leave the
  // folder in place.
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
    // The list is a fresh copy made for this call, so the match can be moved out of it. Without a
    // lookup, nothing is found and the job fails as not installed.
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

}  // namespace

void report_cancelled(const RunnerEnv& env, const std::string& job_id) {
  if (env.session_token.is_cancelled()) return;
  report(env, job_id, JobStatus::cancelled);
}

void hand_off(const RunnerEnv& env, const api::Job& job, const std::filesystem::path& file,
              const rt::CancellationToken& job_token) {
  // Every action other than open takes the print path.
  if (job.action == api::JobAction::open) {
    hand_off_open(env, job, file);
  } else {
    hand_off_print(env, job, file, job_token);
  }
}

}  // namespace vesk::runner
