#include "agent/reports.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "agent/jobs.hpp"
#include "agent/owed_reports.hpp"
#include "agent/unlink.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"

namespace vesk::agent {

namespace {

void write_printer_report(json::ObjectWriter& o, const PrinterReport& p) {
  json::write_text_field(o, "id", p.id);
  api::write_printer_state_field(o, "state", p.state);
  json::write_optional_number_field(o, "progress", p.progress);
  json::write_optional_integer_field(o, "timeLeftSeconds", p.time_left_seconds);
  json::write_optional_text_field(o, "jobName", p.job_name);
  json::write_optional_text_field(o, "message", p.message);
}

void write_job_report(json::ObjectWriter& o, const runner::JobReport& r) {
  json::write_text_field(o, "id", r.id);
  api::write_enum_field(o, "status", r.status);
  json::write_optional_number_field(o, "progress", r.progress);
  json::write_optional_integer_field(o, "timeLeftSeconds", r.time_left_seconds);
  json::write_optional_text_field(o, "error", r.error);
}

// Puts the items of a failed report back ahead of what was queued meanwhile, and the taken scan
// back unless a newer one has arrived. `last_scan` is taken inside `job_reports`, the one
// nesting of these two locks. One pass over both lists, however long the service stays away.
// Nothing goes back once the session has ended (tested under the lock, as the unlink clears the
// list under it): a stop leaves the taken reports in flight, an unlink drops them.
void put_back(AgentShared& agent, const rt::CancellationToken& session, std::vector<runner::JobReport> taken,
              std::optional<std::vector<api::DiscoveredPrinter>> scan) {
  auto reports = agent.job_reports.lock();
  if (!session_is_live(agent, session)) return;
  auto meanwhile = std::exchange(*reports, {});
  upsert_job_reports(*reports, std::move(taken));
  upsert_job_reports(*reports, std::move(meanwhile));
  agent.reports_in_flight.lock()->clear();
  auto waiting = agent.last_scan.lock();
  if (!*waiting && scan) *waiting = std::move(scan);
}

// Moves the queued reports out for this cycle. They stay owed (in flight) until the service
// acknowledges them; what an abandoned cycle left in flight goes out again first.
std::vector<runner::JobReport> take_reports(AgentShared& agent) {
  auto reports = agent.job_reports.lock();
  auto in_flight = agent.reports_in_flight.lock();
  std::vector<runner::JobReport> taken = std::exchange(*in_flight, {});
  upsert_job_reports(taken, std::exchange(*reports, {}));
  *in_flight = taken;
  return taken;
}

// The service has the taken reports: only what was queued since is owed.
void acknowledge(AgentShared& agent) {
  {
    auto reports = agent.job_reports.lock();
    agent.reports_in_flight.lock()->clear();
  }
  save_owed_reports(agent);
}

bool something_prints(AgentShared& agent) {
  if (!agent.running_jobs.lock()->empty()) return true;
  auto printers = agent.known_printers.lock();
  return std::any_of(printers->begin(), printers->end(), [](const auto& entry) {
    auto state = entry.second.status.state;
    return state == api::PrinterState::printing || state == api::PrinterState::paused;
  });
}

rt::Duration next_wait(AgentShared& agent) {
  if (something_prints(agent)) return agent.timings.report_busy_interval;
  const auto seconds = agent.report_interval.load();
  // Bounded by the clamp, but an interval stored by other means must not overflow.
  const auto capped = std::min<std::uint64_t>(seconds, std::uint64_t{24} * 3600);
  return agent.timings.report_second * static_cast<rt::Duration::rep>(capped);
}

}  // namespace

std::string write_report_request(const ReportRequest& request) {
  std::string out;
  json::ObjectWriter o(out);
  json::write_text_field(o, "appVersion", request.app_version);
  json::write_bool_field(o, "bambuConnect", request.bambu_connect);
  api::write_slicers_field(o, "slicers", request.slicers);
  {
    auto printers = o.array("printers");
    for (const auto& p : request.printers) {
      auto obj = printers.object();
      write_printer_report(obj, p);
    }
  }
  if (request.discovered) api::write_discovered_printers(o.key("discovered"), *request.discovered);
  {
    auto jobs = o.array("jobs");
    for (const auto& r : request.jobs) {
      auto obj = jobs.object();
      write_job_report(obj, r);
    }
  }
  o.close();
  return out;
}

PrinterReport next_printer_report(const KnownPrinter& printer) {
  return PrinterReport{
      .id = printer.config.id,
      .state = printer.status.state,
      .progress = printer.status.progress,
      .time_left_seconds = printer.status.time_left,
      .job_name = printer.status.job_name,
      .message = printer.status.message,
  };
}

std::expected<api::ReportResponse, api::ApiError> post_report(const api::ApiClient& api, const ReportRequest& request) {
  return api.post_report(write_report_request(request));
}

std::uint64_t clamp_report_in(std::uint64_t report_in, const rt::Timings& timings) {
  const auto low =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timings.report_interval_min).count());
  const auto high =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timings.report_interval_max).count());
  return std::min(std::max(report_in, low), std::max(low, high));
}

void run_reports(std::shared_ptr<AgentShared> agent, rt::CancellationToken session) {
  auto& a = *agent;
  while (true) {
    // The settle pause lets a burst of changes go out together; it doesn't watch the token.
    std::this_thread::sleep_for(a.timings.report_settle);

    auto taken = take_reports(a);
    auto scan = std::exchange(*a.last_scan.lock(), std::nullopt);

    ReportRequest request;
    request.app_version = a.version;
    {
      auto env = a.environment.lock();
      request.bambu_connect = env->bambu_connect;
      request.slicers.reserve(env->slicers.size());
      for (const auto& s : env->slicers) request.slicers.push_back(s.slicer);
    }
    {
      auto printers = a.known_printers.lock();
      request.printers.reserve(printers->size());
      for (const auto& entry : *printers) request.printers.push_back(next_printer_report(entry.second));
    }
    request.discovered = scan;
    request.jobs = taken;

    auto answer = post_report(*a.api, request);

    if (session.is_cancelled()) {
      // The session ended while the report was under way (an unlink, a stop, a new session):
      // its outcome belongs to a link that is gone, so nothing is put back or unlinked. The
      // taken reports stay in flight (and in job-reports.json) unless an unlink dropped them.
      return;
    }
    if (answer) {
      if (answer->report_in) a.report_interval.store(clamp_report_in(*answer->report_in, a.timings));
      if (!taken.empty()) acknowledge(a);
    } else if (answer.error().kind == api::ApiError::Kind::unlinked) {
      forget_link(a, UnlinkedBy::server, session);
      return;
    } else {
      log::get(log::kAgent)->info("report: {}", answer.error().text());
      put_back(a, session, std::move(taken), std::move(scan));
    }

    const auto wait = next_wait(a);
    a.report_wake.notified(session, wait);
    if (session.is_cancelled()) return;
  }
}

}  // namespace vesk::agent
