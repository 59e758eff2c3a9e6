#pragma once
// The second half of a job run: hand the downloaded file to its printer (and watch the print
// to its end) or open it in the chosen slicer, with the reports and notices of each ending
// (runner/ending.hpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapter.hpp"
#include "api/records.hpp"
#include "rt/cancel.hpp"
#include "runner/ending.hpp"
#include "runner/env.hpp"
#include "runner/watch.hpp"
#include "store/config.hpp"

namespace vesk::runner {

// Sends the job's file at `file` to its printer ("print") or opens it in its slicer ("open").
// Every ending is reported through the env's JobReporter.
void hand_off(const RunnerEnv& env, const api::Job& job, const std::filesystem::path& file,
              const rt::CancellationToken& job_token);

// Reports a job whose token ended as cancelled, unless its session ended (a stop or an unlink):
// then nobody cancelled it, and it stays as the service last heard of it, for the next start.
void report_cancelled(const RunnerEnv& env, const std::string& job_id);

}  // namespace vesk::runner
