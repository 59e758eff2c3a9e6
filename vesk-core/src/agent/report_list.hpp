#pragma once
// The list of job reports still to send: how a new report joins it, and which statuses end a
// job. Plain data, below both the job tasks and the owed-reports file.

#include <vector>

#include "api/records.hpp"
#include "runner/env.hpp"

namespace vesk::agent {

// Searching from the newest entry back for the first with the report's id: the same status
// is replaced in place, anything else (or no such entry) appends. The caller holds the list's
// lock (the report loop's put-back does).
void upsert_job_report(std::vector<runner::JobReport>& reports, runner::JobReport report);
// Upserts each of `incoming` in its order, with one pass over each list.
void upsert_job_reports(std::vector<runner::JobReport>& reports, std::vector<runner::JobReport> incoming);

// "handed_off", "done", "failed", "cancelled" and "expired".
bool is_terminal(api::JobStatus status);

}  // namespace vesk::agent
