/*
 * Carries a job through fetch, download and hand-off in a single call, where each step's result
 * chooses between a report and a quiet return. The return value tells only whether the service
 * unlinked the agent; success, failure and cancellation alike give false. A download gets at most
 * two tries, the second with a freshly fetched link.
 */
#include "runner/run.hpp"

#include <fmt/format.h>

#include <optional>

#include "log/log.hpp"
#include "runner/download.hpp"
#include "runner/handoff.hpp"
#include "runner/names.hpp"

namespace vesk::runner {

bool run_job(std::shared_ptr<const RunnerEnv> env_ptr, const std::string& job_id,
             const rt::CancellationToken& job_token) {
  const RunnerEnv& env = *env_ptr;
  using api::ApiError;
  using api::JobStatus;

  FetchResult fetched = fetch_job(env, job_id, job_token);
  if (std::holds_alternative<Unlinked>(fetched)) return true;
  if (std::holds_alternative<Unavailable>(fetched)) return false;
  if (std::holds_alternative<Cancelled>(fetched)) {
    report_cancelled(env, job_id);
    return false;
  }
  if (const auto* unreadable = std::get_if<Unreadable>(&fetched)) {
    // The record's fault: said once, and the job is finished, so no listing hands it out again.
    env.reporter->update_job(JobReport{job_id, JobStatus::failed, std::nullopt, std::nullopt, unreadable->error});
    return false;
  }
  const api::Job job = std::get<api::Job>(std::move(fetched));
  // Already handed off or later: someone else has it.
  if (job.status >= JobStatus::handed_off) return false;

  env.reporter->update_job(JobReport{job.id, JobStatus::sending, std::nullopt, std::nullopt, std::nullopt});

  // Both parts are cleaned first, so a separator in an id or a name can't add a path level: "a/b"
  // becomes the one folder "a_b".
  const std::filesystem::path target = env.jobs_folder / safe_file_name(job.id) / safe_file_name(job.file.name);
  std::string link = job.file.url;

  std::optional<std::string> failure;
  // The second try either returns or sets a failure, so the loop never ends without one and the
  // dereference below it holds.
  for (int attempt = 0; attempt < 2 && !failure; ++attempt) {
    auto done = download_job_file(*env.api, link, target, job_token,
                                  DownloadLimits{job.file.size, env.timings.job_file_max_bytes});
    if (done) {
      hand_off(env, job, target, job_token);
      return false;
    }
    const ApiError& error = done.error();
    switch (error.kind) {
      case ApiError::Kind::gone:
        if (attempt == 0) {
          FetchResult again = fetch_job(env, job_id, job_token);
          if (std::holds_alternative<Unlinked>(again)) return true;
          if (std::holds_alternative<Cancelled>(again)) {
            failure = "cancelled";
          } else if (std::holds_alternative<Unavailable>(again)) {
            failure = "the job is gone";
          } else if (const auto* unreadable = std::get_if<Unreadable>(&again)) {
            failure = unreadable->error;
          } else {
            // Only the link is taken over; the target and the size limit stay those of the first
            // record.
            link = std::get<api::Job>(again).file.url;
          }
        } else {
          failure = "Couldn't download the file: the link ran out twice";
        }
        break;
      case ApiError::Kind::unlinked: return true;
      case ApiError::Kind::cancelled: failure = "cancelled"; break;
      default: failure = fmt::format("Couldn't download the file: {}", error.text()); break;
    }
  }

  // The token decides, not the text: a download error that arrives after a cancel is still
  // reported as a cancellation.
  if (job_token.is_cancelled()) {
    log::get(log::kRunner)->info("job {}: {}", job.id, *failure);
    report_cancelled(env, job.id);
  } else {
    env.reporter->update_job(JobReport{job.id, JobStatus::failed, std::nullopt, std::nullopt, failure});
  }
  return false;
}

}  // namespace vesk::runner
