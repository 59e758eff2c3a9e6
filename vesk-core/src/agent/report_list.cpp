#include "agent/report_list.hpp"

#include <cstddef>
#include <ranges>
#include <string>
#include <unordered_map>
#include <utility>

namespace vesk::agent {

bool is_terminal(api::JobStatus s) {
  switch (s) {
    case api::JobStatus::handed_off:
    case api::JobStatus::done:
    case api::JobStatus::failed:
    case api::JobStatus::cancelled:
    case api::JobStatus::expired: return true;
    case api::JobStatus::queued:
    case api::JobStatus::sending:
    case api::JobStatus::printing: return false;
  }
  return false;
}

void upsert_job_report(std::vector<runner::JobReport>& reports, runner::JobReport report) {
  for (auto& kept : std::views::reverse(reports)) {
    if (kept.id != report.id) continue;
    if (kept.status == report.status) {
      kept = std::move(report);
      return;
    }
    break;
  }
  reports.push_back(std::move(report));
}

void upsert_job_reports(std::vector<runner::JobReport>& reports, std::vector<runner::JobReport> incoming) {
  // The newest entry of each id is the only one the rule ever looks at.
  std::unordered_map<std::string, std::size_t> newest;
  newest.reserve(reports.size() + incoming.size());
  for (std::size_t i = 0; i < reports.size(); ++i) newest[reports[i].id] = i;
  for (auto& report : incoming) {
    auto it = newest.find(report.id);
    if (it != newest.end() && reports[it->second].status == report.status) {
      reports[it->second] = std::move(report);
      continue;
    }
    const std::size_t at = reports.size();
    std::string id = report.id;
    reports.push_back(std::move(report));
    newest.insert_or_assign(std::move(id), at);
  }
}

}  // namespace vesk::agent
