#pragma once
// The second half of a job run: hand the downloaded file to its printer (and watch the print
// to its end) or open it in the chosen slicer, with the reports and notices of each ending.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapter.hpp"
#include "api/records.hpp"
#include "rt/cancel.hpp"
#include "runner/env.hpp"
#include "runner/watch.hpp"
#include "store/config.hpp"

namespace vesk::runner {

// The service's public site as users know it, named in the refused-credentials text.
inline constexpr std::string_view kSiteName = "quillforge.app";
// The end of a print that was being watched when the program stopped and whose end can't be told.
inline constexpr std::string_view kRestartedText =
    "Quillforge Vesk restarted during the print and couldn't tell how it ended";

// Sends the job's file at `file` to its printer ("print") or opens it in its slicer ("open").
// Every ending is reported through the env's JobReporter.
void hand_off(const RunnerEnv& env, const api::Job& job, const std::filesystem::path& file,
              const rt::CancellationToken& job_token);

// Reports a job whose token ended as cancelled, unless its session ended (a stop or an unlink):
// then nobody cancelled it, and it stays as the service last heard of it, for the next start.
void report_cancelled(const RunnerEnv& env, const std::string& job_id);

// The final report of a watched print, the end of watching it, and its notice.
void finish_job(JobReporter& reporter, const store::WatchedJob& watched, const std::string& printer_name,
                api::JobStatus status, std::optional<std::string> failure, std::optional<double> progress);

// The user's sentence for a printer failure.
std::string adapter_error_text(const adapters::AdapterError& error, std::string_view printer_name);

// Seconds since 1970 now; 0 when the clock reads earlier.
std::uint64_t unix_now();

}  // namespace vesk::runner
