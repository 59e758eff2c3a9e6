#pragma once
// What the job runner is given for one job (RunnerEnv) and its only way to reach the agent
// (JobReporter). The agent fills the one and implements the other.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/adapter.hpp"
#include "api/client.hpp"
#include "api/records.hpp"
#include "launcher.hpp"
#include "rt/cancel.hpp"
#include "rt/timings.hpp"
#include "store/config.hpp"

namespace vesk::runner {

// One job change for the service.
struct JobReport {
  std::string id;
  api::JobStatus status = api::JobStatus::queued;
  std::optional<double> progress;                  // 0 to 1
  std::optional<std::uint64_t> time_left_seconds;  // timeLeftSeconds
  std::optional<std::string> error;                // the failure, in words for the user
  bool operator==(const JobReport&) const = default;
};

// The runner's view of the agent. Every call returns at once and never fails; once the agent
// is gone the calls do nothing.
class JobReporter {
 public:
  virtual ~JobReporter() = default;
  // Queues the change for the next report and wakes the report loop.
  virtual void update_job(JobReport report) = 0;
  // Remembers a started print in config.json so a restart resumes watching it.
  virtual void watch_job(store::WatchedJob job) = 0;
  virtual void unwatch_job(const std::string& job_id) = 0;
  // Shows a desktop notification.
  virtual void send_notice(std::string title, std::string body) = 0;
  // Stores and shows the printer's live status.
  virtual void report_printer_status(const std::string& printer_id, const adapters::AdapterStatus& status) = 0;
};

// Printer id in, its credentials (if any) out. Each call reads the current state.
using CredentialsLookup = std::function<std::optional<api::Credentials>(const std::string& printer_id)>;
// The slicers found on this computer now.
using SlicerList = std::function<std::vector<launcher::FoundSlicer>()>;

// The environment of one job run, read-only and shared by the job's tasks. The job's own token
// is passed beside it.
struct RunnerEnv {
  std::filesystem::path jobs_folder;                       // each job gets a folder below it
  rt::Duration poll_interval = std::chrono::seconds(5);    // between status calls once started
  rt::Duration start_timeout = std::chrono::seconds(600);  // idle or finished before the start
  std::shared_ptr<const api::ApiClient> api;
  std::shared_ptr<const launcher::Opener> opener;
  std::shared_ptr<const adapters::AdapterFactory> adapters;
  CredentialsLookup credentials;
  SlicerList slicers;
  std::shared_ptr<JobReporter> reporter;
  rt::CancellationToken session_token;  // the linked session the job was claimed under
  // The remaining delays and limits (first polls, the status bound, the download stall, the
  // job fetch retries); tests shorten them.
  rt::Timings timings{};
};

}  // namespace vesk::runner
