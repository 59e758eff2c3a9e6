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
  // The ids are copied out so the lock is released before the caller removes the printers, and the
  // map isn't changed while it is walked.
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

// `failed` is kept apart from `end_task` because it leads to another try while the stream stays
// open.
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
  return rt::backoff_step(timings.event_backoff, attempt, rt::Duration::zero());
}

using Clock = std::chrono::steady_clock;

// A job list that couldn't be read is asked for again, with the stream's own back-off, for as
// long as the stream stays up: a queued job must not wait for the next reconnect.
class JobListRetry {
 public:
  JobListRetry(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& session)
      : agent_(agent), session_(session) {}

  // Reads the list and starts its jobs; false when the task is to end.
  bool fetch() {
    const JobList listed = start_pending_jobs(agent_, session_);
    if (listed == JobList::end_task || session_.is_cancelled()) return false;
    again_ = listed == JobList::failed;
    if (again_) again_at_ = Clock::now() + backoff_delay(agent_->timings, attempt_++);
    return true;
  }
  bool due(Clock::time_point now) const { return again_ && now >= again_at_; }
  // How long until the next read, when one is to come.
  std::optional<rt::Duration> until_due(Clock::time_point now) const {
    if (!again_) return std::nullopt;
    return std::chrono::ceil<rt::Duration>(again_at_ - now);
  }

 private:
  const std::shared_ptr<AgentShared>& agent_;
  const rt::CancellationToken& session_;
  bool again_ = false;
  Clock::time_point again_at_{};
  std::uint64_t attempt_ = 0;
};

// Opens the event stream; how the connection ends when it can't be opened.
std::expected<http::Stream, Ended> open_stream(const std::shared_ptr<AgentShared>& agent,
                                               const rt::CancellationToken& session) {
  auto stream = agent->api->open_events(session);
  if (!stream) {
    if (session.is_cancelled()) return std::unexpected(Ended::end_task);
    if (stream.error().kind == api::ApiError::Kind::unlinked) {
      forget_link(*agent, UnlinkedBy::server, session);
      return std::unexpected(Ended::end_task);
    }
    log::get(log::kAgent)->info("events: {}", stream.error().text());
    return std::unexpected(Ended::back_off);
  }
  // A session that ended while the request was under way is not carried on.
  if (session.is_cancelled()) return std::unexpected(Ended::end_task);
  return std::move(*stream);
}

// How a failed read of the stream ends the connection.
Ended read_failure(const http::HttpError& error, const rt::CancellationToken& session) {
  if (error.kind == http::ErrorKind::cancelled || session.is_cancelled()) return Ended::end_task;
  if (error.kind == http::ErrorKind::stalled) {
    log::get(log::kAgent)->info("events stream went quiet, reconnecting");
  } else {
    log::get(log::kAgent)->info("events stream: {}", error.text());
  }
  return Ended::back_off;
}

// Parses a chunk and dispatches its events; how the connection ends, when it does.
std::optional<Ended> take_chunk(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& session,
                                EventStreamParser& parser, const std::string& chunk) {
  auto frames = parser.push(chunk);
  if (!frames) {
    log::get(log::kAgent)->info("events stream: {}", frames.error());
    return Ended::back_off;
  }
  for (const auto& frame : *frames) {
    if (dispatch_event(agent, session, frame) == DispatchOutcome::unlinked) return Ended::end_task;
  }
  return std::nullopt;
}

// Reads the open stream until it ends, reading the job list again whenever that is due.
Ended read_events(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& session, http::Stream& stream,
                  JobListRetry& jobs) {
  EventStreamParser parser;
  auto quiet_since = Clock::now();
  while (true) {
    auto now = Clock::now();
    if (jobs.due(now)) {
      if (!jobs.fetch()) return Ended::end_task;
      now = Clock::now();
    }
    // The quiet limit runs from the last chunk; a due job list cuts the wait short.
    auto wait = std::max(rt::Duration::zero(),
                         agent->timings.event_stall - std::chrono::duration_cast<rt::Duration>(now - quiet_since));
    bool jobs_due_first = false;
    if (const auto until_jobs = jobs.until_due(now); until_jobs && *until_jobs < wait) {
      wait = std::max(rt::Duration::zero(), *until_jobs);
      jobs_due_first = true;
    }
    auto chunk = agent->api->stall_timeout(stream, session, wait);
    if (!chunk && jobs_due_first && chunk.error().kind == http::ErrorKind::stalled && !session.is_cancelled()) continue;
    if (!chunk) return read_failure(chunk.error(), session);
    quiet_since = Clock::now();
    if (!*chunk) return Ended::back_off;  // the body ended
    if (auto ended = take_chunk(agent, session, parser, **chunk)) return *ended;
  }
}

// One connection: open the stream, bring printers and jobs up to date, read until it ends.
// `attempt` returns to 0 once the stream is accepted.
Ended connect_once(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& session,
                   std::uint64_t& attempt) {
  auto stream = open_stream(agent, session);
  if (!stream) return stream.error();
  set_connection_state(*agent, api::ConnectionState::online);
  attempt = 0;

  if (sync_printers(agent, session) == Ended::end_task || session.is_cancelled()) return Ended::end_task;

  JobListRetry jobs(agent, session);
  if (!jobs.fetch()) return Ended::end_task;
  return read_events(agent, session, *stream, jobs);
}

}  // namespace

namespace {

void on_hello(const std::string& data) {
  auto hello = api::from_json<api::HelloData>(data);
  if (!hello) {
    warn_bad_event("hello", hello.error());
  } else {
    log::get(log::kAgent)->info("connected as {}", hello->agent_id);
  }
}

void on_job(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& session, const std::string& data) {
  auto job = api::from_json<api::JobData>(data);
  if (!job) {
    warn_bad_event("job", job.error());
  } else {
    start_job(agent, job->job_id, session);
  }
}

void on_cancel(const std::shared_ptr<AgentShared>& agent, const std::string& data) {
  auto job = api::from_json<api::JobData>(data);
  if (!job) {
    warn_bad_event("cancel", job.error());
    return;
  }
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

void on_printer_upsert(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& session,
                       const std::string& name, const std::string& data) {
  auto printer = api::from_json<api::PrinterData>(data);
  if (!printer) {
    warn_bad_event(name, printer.error());
    return;
  }
  // Saved first, so the check task that the upsert starts finds them.
  if (printer->credentials) {
    auto saved =
        save_printer_credentials(*agent->secrets, agent->paths.server_key, printer->printer.id, *printer->credentials);
    if (!saved)
      log::get(log::kAgent)->warn("couldn't keep credentials for {}: {}", printer->printer.name, saved.error());
  }
  upsert_printer(agent, session, printer->printer, Upsert::always);
  refilter_discovered(agent);
}

void on_printer_remove(const std::shared_ptr<AgentShared>& agent, const std::string& data) {
  auto printer = api::from_json<api::PrinterIdData>(data);
  if (!printer) {
    warn_bad_event("printer.remove", printer.error());
  } else {
    remove_printer(agent, printer->printer_id);
  }
}

}  // namespace

DispatchOutcome dispatch_event(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& session,
                               const ServerEvent& event) {
  const std::string data = text::trim_white_space(event.data).empty() ? std::string("{}") : event.data;
  const auto& name = event.name;
  if (name == "hello") {
    on_hello(data);
  } else if (name == "job") {
    on_job(agent, session, data);
  } else if (name == "cancel") {
    on_cancel(agent, data);
  } else if (name == "scan") {
    rt::spawn("scan", [agent] { scan_task(agent); });
  } else if (name == "unlinked") {
    forget_link(*agent, UnlinkedBy::server, session);
    return DispatchOutcome::unlinked;
  } else if (name == "printer.add" || name == "printer.update") {
    on_printer_upsert(agent, session, name, data);
  } else if (name == "printer.remove") {
    on_printer_remove(agent, data);
  } else {
    log::get(log::kAgent)->debug("ignoring event {}", name);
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
    // Read before the increment: after an accepted stream drops, the wait is the first delay, and
    // each failed reconnect then moves one further along.
    const rt::Duration delay = backoff_delay(agent->timings, attempt);
    ++attempt;
    if (!rt::sleep_for(session, delay)) return;
  }
}

}  // namespace vesk::agent
