#include "agent/events.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>

#include "agent/job_queue.hpp"
#include "agent/jobs.hpp"
#include "agent/printers.hpp"
#include "agent/scan.hpp"
#include "agent/unlink.hpp"
#include "api/records.hpp"
#include "json/reader.hpp"
#include "log/log.hpp"
#include "rt/task.hpp"
#include "text/white_space.hpp"

namespace vesk::agent {
namespace {

// How one connection ended.
enum class Ended { go_on, back_off, end_task };

void warn_bad_event(const std::string& name, const json::ReadError& error) {
  log::get(log::kAgent)
      ->warn("bad {} event ({} error at column {})", name, json::to_string(error.category), error.column);
}

// The ids of the known printers that the service's list no longer has, in map order.
std::vector<std::string> removed_printer_ids(AgentShared& agent, const std::unordered_set<std::string>& listed) {
  std::vector<std::string> gone;
  auto printers = agent.known_printers.lock();
  for (const auto& [id, printer] : *printers) {
    if (!listed.contains(id)) gone.push_back(id);
  }
  return gone;
}

// Brings the known printers in line with the service's list. end_task when the service said
// this computer is no longer linked.
Ended sync_printers(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& session) {
  auto answer = agent->api->get_printers();
  if (!answer) {
    if (answer.error().kind == api::ApiError::Kind::unlinked) {
      forget_link(*agent, UnlinkedBy::server, session);
      return Ended::end_task;
    }
    log::get(log::kAgent)->warn("printers: {}", answer.error().text());
    return Ended::go_on;
  }
  // One snapshot for the whole list, not one per printer.
  StatusBatch batch(*agent);
  std::unordered_set<std::string> listed;
  for (const auto& p : answer->printers) listed.insert(p.id);
  for (const auto& id : removed_printer_ids(*agent, listed)) remove_printer(agent, id);
  for (const auto& p : answer->printers) upsert_printer(agent, session, p, Upsert::if_changed);
  refilter_discovered(agent);
  note_printer_list_fetched(agent);
  return Ended::go_on;
}

enum class JobList { started, failed, end_task };

JobList start_pending_jobs(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& session) {
  auto answer = agent->api->get_jobs();
  if (!answer) {
    if (answer.error().kind == api::ApiError::Kind::unlinked) {
      forget_link(*agent, UnlinkedBy::server, session);
      return JobList::end_task;
    }
    log::get(log::kAgent)->warn("jobs: {}", answer.error().text());
    return JobList::failed;
  }
  for (const auto& job : answer->jobs) {
    if (job.status == api::JobStatus::queued || job.status == api::JobStatus::sending)
      start_job(agent, job.id, session);
  }
  return JobList::started;
}

rt::Duration backoff_delay(const rt::Timings& timings, std::uint64_t attempt) {
  const auto& delays = timings.event_backoff;
  return delays.empty() ? rt::Duration::zero() : delays[std::min<std::uint64_t>(attempt, delays.size() - 1)];
}

// One connection: open the stream, bring printers and jobs up to date, read until it ends.
// `attempt` returns to 0 once the stream is accepted.
Ended connect_once(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& session,
                   std::uint64_t& attempt) {
  auto log = log::get(log::kAgent);
  auto stream = agent->api->open_events(session);
  if (!stream) {
    if (session.is_cancelled()) return Ended::end_task;
    if (stream.error().kind == api::ApiError::Kind::unlinked) {
      forget_link(*agent, UnlinkedBy::server, session);
      return Ended::end_task;
    }
    log->info("events: {}", stream.error().text());
    return Ended::back_off;
  }
  // A session that ended while the request was under way is not carried on.
  if (session.is_cancelled()) return Ended::end_task;
  set_connection_state(*agent, api::ConnectionState::online);
  attempt = 0;

  if (sync_printers(agent, session) == Ended::end_task || session.is_cancelled()) return Ended::end_task;

  // A job list that couldn't be read is asked for again, with the stream's own back-off, for
  // as long as the stream stays up: a queued job must not wait for the next reconnect.
  using Clock = std::chrono::steady_clock;
  bool jobs_again = false;
  Clock::time_point jobs_again_at{};
  std::uint64_t jobs_attempt = 0;
  auto fetch_jobs = [&]() -> bool {
    const JobList listed = start_pending_jobs(agent, session);
    if (listed == JobList::end_task || session.is_cancelled()) return false;
    jobs_again = listed == JobList::failed;
    if (jobs_again) jobs_again_at = Clock::now() + backoff_delay(agent->timings, jobs_attempt++);
    return true;
  };
  if (!fetch_jobs()) return Ended::end_task;

  EventStreamParser parser;
  auto quiet_since = Clock::now();
  while (true) {
    auto now = Clock::now();
    if (jobs_again && now >= jobs_again_at) {
      if (!fetch_jobs()) return Ended::end_task;
      now = Clock::now();
    }
    // The quiet limit runs from the last chunk; a due job list cuts the wait short.
    auto wait = std::max(rt::Duration::zero(),
                         agent->timings.event_stall - std::chrono::duration_cast<rt::Duration>(now - quiet_since));
    bool jobs_due_first = false;
    if (jobs_again) {
      const auto until_jobs = std::chrono::ceil<rt::Duration>(jobs_again_at - now);
      if (until_jobs < wait) {
        wait = std::max(rt::Duration::zero(), until_jobs);
        jobs_due_first = true;
      }
    }
    auto chunk = agent->api->stall_timeout(*stream, session, wait);
    if (!chunk && jobs_due_first && chunk.error().kind == http::ErrorKind::stalled && !session.is_cancelled()) continue;
    if (chunk) quiet_since = Clock::now();
    if (!chunk) {
      if (chunk.error().kind == http::ErrorKind::cancelled || session.is_cancelled()) return Ended::end_task;
      if (chunk.error().kind == http::ErrorKind::stalled) {
        log->info("events stream went quiet, reconnecting");
      } else {
        log->info("events stream: {}", chunk.error().text());
      }
      return Ended::back_off;
    }
    if (!*chunk) return Ended::back_off;  // the body ended
    auto frames = parser.push(**chunk);
    if (!frames) {
      log->info("events stream: {}", frames.error());
      return Ended::back_off;
    }
    for (const auto& frame : *frames) {
      if (dispatch_event(agent, session, frame) == DispatchOutcome::unlinked) return Ended::end_task;
    }
  }
}

}  // namespace

DispatchOutcome dispatch_event(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& session,
                               const ServerEvent& event) {
  auto log = log::get(log::kAgent);
  const std::string data = text::trim_white_space(event.data).empty() ? std::string("{}") : event.data;
  const auto& name = event.name;

  if (name == "hello") {
    auto hello = api::from_json<api::HelloData>(data);
    if (!hello) {
      warn_bad_event(name, hello.error());
    } else {
      log->info("connected as {}", hello->agent_id);
    }
  } else if (name == "job") {
    auto job = api::from_json<api::JobData>(data);
    if (!job) {
      warn_bad_event(name, job.error());
    } else {
      start_job(agent, job->job_id, session);
    }
  } else if (name == "cancel") {
    auto job = api::from_json<api::JobData>(data);
    if (!job) {
      warn_bad_event(name, job.error());
    } else {
      // Taken out under the lock, cancelled after it: the cancel wakes the job's waits only.
      std::optional<rt::CancellationToken> token;
      {
        auto running = agent->running_jobs.lock();
        if (auto it = running->find(job->job_id); it != running->end()) token = it->second;
      }
      if (token) token->cancel();
      // A job still waiting for a runner ends now, without running.
      if (token) end_cancelled_waiting_job(agent, job->job_id);
    }
  } else if (name == "scan") {
    rt::spawn("scan", [agent] { scan_task(agent); });
  } else if (name == "unlinked") {
    forget_link(*agent, UnlinkedBy::server, session);
    return DispatchOutcome::unlinked;
  } else if (name == "printer.add" || name == "printer.update") {
    auto printer = api::from_json<api::PrinterData>(data);
    if (!printer) {
      warn_bad_event(name, printer.error());
    } else {
      // Saved first, so the check task that the upsert starts finds them.
      if (printer->credentials) {
        auto saved = save_printer_credentials(*agent->secrets, agent->paths.server_key, printer->printer.id,
                                              *printer->credentials);
        if (!saved) log->warn("couldn't keep credentials for {}: {}", printer->printer.name, saved.error());
      }
      upsert_printer(agent, session, printer->printer, Upsert::always);
      refilter_discovered(agent);
    }
  } else if (name == "printer.remove") {
    auto printer = api::from_json<api::PrinterIdData>(data);
    if (!printer) {
      warn_bad_event(name, printer.error());
    } else {
      remove_printer(agent, printer->printer_id);
    }
  } else {
    log->debug("ignoring event {}", name);
  }
  return DispatchOutcome::go_on;
}

void run_events(std::shared_ptr<AgentShared> agent, rt::CancellationToken session) {
  std::uint64_t attempt = 0;
  while (true) {
    if (session.is_cancelled()) return;
    set_connection_state(*agent, api::ConnectionState::connecting);
    if (connect_once(agent, session, attempt) == Ended::end_task) return;

    set_connection_state(*agent, api::ConnectionState::offline);
    const rt::Duration delay = backoff_delay(agent->timings, attempt);
    ++attempt;
    if (!rt::sleep_for(session, delay)) return;
  }
}

}  // namespace vesk::agent
