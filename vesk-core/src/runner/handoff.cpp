#include "runner/handoff.hpp"

#include <fmt/format.h>

#include <system_error>

#include "runner/names.hpp"
#include "slicers.hpp"

namespace vesk::runner {
namespace {

using api::JobStatus;

void report(const RunnerEnv& env, const std::string& id, JobStatus status, std::optional<std::string> error = {},
            std::optional<double> progress = {}, std::optional<std::uint64_t> time_left = {}) {
  env.reporter->update_job(JobReport{id, status, progress, time_left, std::move(error)});
}

void remove_job_folder(const RunnerEnv& env, const std::string& job_id) {
  std::error_code ec;
  std::filesystem::remove_all(env.jobs_folder / safe_file_name(job_id), ec);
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
  if (!sent && job_token.is_cancelled()) {
    report(env, job.id, JobStatus::cancelled);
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
  watch_print(env, adapter, printer.name, watched, job_token,
              *sent == adapters::Handover::started ? WatchStart::confirmed : WatchStart::handed_over);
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

}  // namespace

void hand_off(const RunnerEnv& env, const api::Job& job, const std::filesystem::path& file,
              const rt::CancellationToken& job_token) {
  if (job.action == api::JobAction::open) {
    hand_off_open(env, job, file);
  } else {
    hand_off_print(env, job, file, job_token);
  }
}

}  // namespace vesk::runner
