#pragma once
// The report loop: while linked, one task tells the service the program version, the Bambu
// Connect flag, the slicers, the state of every known printer, the latest scan not yet reported
// and every queued job change. The service's answer sets the pause before the next report;
// while something prints the pause is short, and the agent's wake-up signal ends it early.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/shared.hpp"
#include "api/client.hpp"
#include "api/records.hpp"
#include "rt/cancel.hpp"
#include "runner/env.hpp"

namespace vesk::agent {

// One known printer as the report shows it.
struct PrinterReport {
  std::string id;
  api::PrinterState state = api::PrinterState::idle;
  std::optional<double> progress;
  std::optional<std::uint64_t> time_left_seconds;  // timeLeftSeconds
  std::optional<std::string> job_name;             // jobName
  std::optional<std::string> message;
  bool operator==(const PrinterReport&) const = default;
};

// The body of POST /api/vesk/report.
struct ReportRequest {
  std::string app_version;  // appVersion
  bool bambu_connect = false;
  std::vector<api::Slicer> slicers;
  std::vector<PrinterReport> printers;
  // The scan taken in this cycle; none leaves the key out (an empty scan is an empty array).
  std::optional<std::vector<api::DiscoveredPrinter>> discovered;
  std::vector<runner::JobReport> jobs;
};

// The compact JSON text of the report, keys in their fixed order, absent values as null.
std::string write_report_request(const ReportRequest& request);

PrinterReport next_printer_report(const KnownPrinter& printer);

// Sends the report with the bearer token and the service client's request limit.
std::expected<api::ReportResponse, api::ApiError> post_report(const api::ApiClient& api, const ReportRequest& request);

// The service's reportIn clamped to the allowed range, in seconds.
std::uint64_t clamp_report_in(std::uint64_t report_in, const rt::Timings& timings);

// The task body: runs until the session token is cancelled or the service answers 401.
void run_reports(std::shared_ptr<AgentShared> agent, rt::CancellationToken session);

}  // namespace vesk::agent
