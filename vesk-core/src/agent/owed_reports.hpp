#pragma once
// The job reports the service has not acknowledged yet, kept in job-reports.json in the config
// folder, so that a restart still tells the service how its jobs ended. The file holds one JSON
// array of reports in the report's own form, oldest first.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared.hpp"
#include "runner/env.hpp"

namespace vesk::agent {

inline constexpr const char* kOwedReportsFileName = "job-reports.json";

std::string owed_reports_to_text(const std::vector<runner::JobReport>& reports);

// What a text of the file still gives: the well-formed reports, up to where it breaks off, and
// why it isn't whole (none when it is).
struct OwedReportsRead {
  std::vector<runner::JobReport> reports;
  std::optional<std::string> problem;
};
OwedReportsRead read_owed_reports(std::string_view text);
// None when the text is not an array of well-formed reports.
std::optional<std::vector<runner::JobReport>> owed_reports_from_text(std::string_view text);

// The file's reports. A damaged file (cut short, junk, a report that isn't one, a folder in its
// place) is met like a damaged config.json: one warning naming it and what was lost, the reports
// that could be read kept, and the file kept aside as "<file>.bad" at the next save.
std::vector<runner::JobReport> load_owed_reports(const std::filesystem::path& config_dir);
// The same, and why the file wasn't whole.
OwedReportsRead load_owed_reports_file(const std::filesystem::path& config_dir);

// Writes what is owed now (the reports of the cycle under way, then the queued ones, merged as
// the report loop would put them back) when it differs from what the file holds. A failed
// write is logged; the reports stay queued in memory.
void save_owed_reports(AgentShared& agent)
    VESK_EXCLUDES(agent.owed_written, agent.job_reports, agent.reports_in_flight);

}  // namespace vesk::agent
