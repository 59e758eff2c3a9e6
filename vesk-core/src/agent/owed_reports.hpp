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
// None when the text is not an array of well-formed reports.
std::optional<std::vector<runner::JobReport>> owed_reports_from_text(std::string_view text);

// The file's reports; a missing, unreadable or broken file gives none at all.
std::vector<runner::JobReport> load_owed_reports(const std::filesystem::path& config_dir);

// Writes what is owed now (the reports of the cycle under way, then the queued ones, merged as
// the report loop would put them back) when it differs from what the file holds. A failed
// write is logged; the reports stay queued in memory.
void save_owed_reports(AgentShared& agent)
    VESK_EXCLUDES(agent.owed_written, agent.job_reports, agent.reports_in_flight);

}  // namespace vesk::agent
