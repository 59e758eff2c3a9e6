#pragma once
// One claimed job from the service's record to its printer or slicer.

#include <memory>
#include <string>

#include "rt/cancel.hpp"
#include "runner/env.hpp"

namespace vesk::runner {

// Fetches the job, reports "sending", downloads its file below the jobs folder and hands it
// off; every ending is reported through the env's JobReporter and nothing escapes. True when
// the run ended because the service answered 401 (the caller then forgets the link).
bool run_job(std::shared_ptr<const RunnerEnv> env, const std::string& job_id, const rt::CancellationToken& job_token);

}  // namespace vesk::runner
