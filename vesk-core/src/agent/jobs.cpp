#include "agent/jobs.hpp"

#include <algorithm>
#include <mutex>
#include <ranges>
#include <unordered_map>
#include <utility>

#include "agent/owed_reports.hpp"
#include "agent/printers.hpp"
#include "agent/unlink.hpp"
#include "log/log.hpp"
#include "runner/handoff.hpp"
#include "runner/run.hpp"

namespace vesk::agent {

namespace {

// Removes the job's entry only while it is still the one this task claimed: after an unlink
// and a new session the same id may have been claimed again by another task.
void release_job(AgentShared& agent, const std::string& job_id, const rt::CancellationToken& job_token) {
  auto running = agent.running_jobs.lock();
  if (auto it = running->find(job_id); it != running->end() && it->second.same_as(job_token)) running->erase(it);
}

void forget_watched(AgentShared& agent, const std::string& job_id) {
  update_settings(agent, [&](store::Config& c) {
    std::erase_if(c.watched_jobs, [&](const store::WatchedJob& w) { return w.job_id == job_id; });
  });
}

}  // namespace

bool still_watched(AgentShared& agent, const std::string& job_id) {
  auto config = agent.config.lock();
  return std::any_of(config->watched_jobs.begin(), config->watched_jobs.end(),
                     [&](const store::WatchedJob& w) { return w.job_id == job_id; });
}

void note_printer_list_fetched(const std::shared_ptr<AgentShared>& agent) {
  {
    auto at = agent->printers_listed_at.lock();
    if (!*at) *at = agent->now_clock().steady_now();  // only the first one counts
  }
  agent->printers_changed.send_if_modified([](std::uint64_t& n) { return ++n, true; });
}

namespace {

// `session`: the session the claiming work belongs to, which must be live; none: the one in the
// slot, or a stand-alone token when the slot is empty.
std::optional<JobClaim> claim_under(AgentShared& agent, const std::string& job_id,
                                    const std::optional<rt::CancellationToken>& session) {
  auto running = agent.running_jobs.lock();
  if (running->contains(job_id)) return std::nullopt;
  {
    auto finished = agent.finished_jobs.lock();
    if (finished->contains(job_id)) return std::nullopt;
  }
  rt::CancellationToken parent;  // stand-alone unless a session exists
  if (session) {
    if (!session_is_live(agent, *session)) return std::nullopt;
    parent = *session;
  } else {
    auto slot = agent.session_token.lock();
    if (*slot) parent = **slot;
  }
  JobClaim claim{parent.child(), parent};
  running->emplace(job_id, claim.job_token);
  return claim;
}

}  // namespace

std::optional<JobClaim> claim_job(AgentShared& agent, const std::string& job_id) {
  return claim_under(agent, job_id, std::nullopt);
}

std::optional<JobClaim> claim_job(AgentShared& agent, const std::string& job_id, const rt::CancellationToken& session) {
  return claim_under(agent, job_id, session);
}

void run_job_task(const std::string& job_id, std::shared_ptr<AgentShared> agent, rt::CancellationToken session_token,
                  rt::CancellationToken job_token) {
  bool unlinked = false;
  {
    auto env = std::make_shared<const runner::RunnerEnv>(make_runner_env(agent, session_token));
    unlinked = runner::run_job(env, job_id, job_token);
  }
  release_job(*agent, job_id, job_token);
  publish_status(*agent);
  agent->report_wake.notify_one();
  if (unlinked) forget_link(*agent, UnlinkedBy::server, session_token);
}

runner::RunnerEnv make_runner_env(const std::shared_ptr<AgentShared>& agent, rt::CancellationToken session_token) {
  runner::RunnerEnv env;
  env.jobs_folder = agent->paths.cache_dir / "jobs";
  env.poll_interval = agent->timings.job_poll_interval;
  env.start_timeout = agent->timings.job_start_timeout;
  env.api = agent->api;
  env.opener = agent->opener;
  env.adapters = agent->adapters;
  env.credentials = [secrets = agent->secrets,
                     key = agent->paths.server_key](const std::string& printer_id) -> std::optional<api::Credentials> {
    if (!secrets) return std::nullopt;
    return load_printer_credentials(*secrets, key, printer_id);
  };
  env.slicers = [agent] { return agent->environment.lock()->slicers; };
  env.reporter = std::make_shared<AgentJobReporter>(agent, session_token);
  env.session_token = std::move(session_token);
  env.timings = agent->timings;
  return env;
}

std::shared_ptr<AgentShared> AgentJobReporter::linked_agent() const {
  auto agent = agent_.lock();
  // A stop ends the session too, but keeps what the next start needs. Only a first look: each
  // addition tests the session again under its own lock (session_keeps).
  if (agent && session_.is_cancelled() && !agent->shutdown_token.is_cancelled()) return nullptr;
  return agent;
}

void AgentJobReporter::update_job(runner::JobReport report) {
  auto agent = linked_agent();
  if (!agent) return;
  const bool terminal = is_terminal(report.status);
  std::string id = report.id;
  {
    // Tested with the write: an unlink that ends the session after this clears the list after it.
    auto reports = agent->job_reports.lock();
    if (!session_keeps(*agent, session_)) return;
    upsert_job_report(*reports, std::move(report));
  }
  if (terminal) agent->finished_jobs.lock()->insert(std::move(id));
  save_owed_reports(*agent);
  agent->report_wake.notify_one();
}

void AgentJobReporter::watch_job(store::WatchedJob job) {
  auto agent = linked_agent();
  if (!agent) return;
  update_settings(*agent, [&](store::Config& c) {
    // Under `config`, as the unlink's clearing of the watched jobs.
    if (!session_keeps(*agent, session_)) return;
    std::erase_if(c.watched_jobs, [&](const store::WatchedJob& w) { return w.job_id == job.job_id; });
    c.watched_jobs.push_back(job);
  });
}

void AgentJobReporter::unwatch_job(const std::string& job_id) {
  auto agent = agent_.lock();
  if (!agent) return;
  forget_watched(*agent, job_id);
}

void AgentJobReporter::send_notice(std::string title, std::string body) {
  auto agent = agent_.lock();
  if (!agent) return;
  agent->notices.send(Notice{std::move(title), std::move(body)});
}

void AgentJobReporter::report_printer_status(const std::string& printer_id, const adapters::AdapterStatus& status) {
  auto agent = agent_.lock();
  if (!agent) return;
  set_printer_status(agent, printer_id, status);
}

void upsert_job_report(AgentShared& agent, runner::JobReport report) {
  auto reports = agent.job_reports.lock();
  upsert_job_report(*reports, std::move(report));
}

namespace {

void resume_in(std::shared_ptr<AgentShared> agent, std::optional<rt::CancellationToken> session,
               store::WatchedJob job) {
  const auto& timings = agent->timings;
  // The waits end with the session this resume belongs to: an unlink drops the watched jobs
  // and a stop keeps them for the next start.
  const rt::CancellationToken until = session ? *session : agent->shutdown_token;
  auto changes = agent->printers_changed.subscribe();
  const auto started = agent->now_clock().steady_now();
  std::optional<api::PrinterConfig> printer;
  while (true) {
    // An unlink drops the watched jobs: a print of the old link is not taken up by the next
    // one (perhaps another account) once its printers are listed.
    if (!still_watched(*agent, job.job_id)) return;
    {
      auto printers = agent->known_printers.lock();
      if (auto it = printers->find(job.printer_id); it != printers->end()) printer = it->second.config;
    }
    if (printer) break;
    // The give-up time runs from the first printer list, so a network that comes up late at
    // start doesn't cost the watched print.
    std::optional<rt::Duration> left;
    if (auto fetched = agent->printers_listed_at.get()) {
      const auto deadline = std::max(started, *fetched) + timings.resume_give_up;
      const auto now = agent->now_clock().steady_now();
      if (now > deadline) {
        // Nobody can tell how the print ended; a terminal report keeps the service's list from
        // handing it out again, here or after a restart.
        const auto reporter = make_runner_env(agent, until).reporter;
        reporter->update_job(runner::JobReport{job.job_id, api::JobStatus::failed, std::nullopt, std::nullopt,
                                               std::string(runner::kRestartedText)});
        forget_watched(*agent, job.job_id);
        return;
      }
      left = std::chrono::ceil<rt::Duration>(deadline - now) + rt::Duration(1);
    }
    if (until.is_cancelled()) return;  // the entry stays for the next start
    // Woken by a printer change or a printer list; a timed-out or cancelled wait looks again.
    if (left) {
      changes.changed(until, *left);
    } else {
      changes.changed(until);
    }
  }

  // Claimed only while the session this resume belongs to holds: a print found as an unlink or
  // a stop ends it is left to the printer, and its watch is not taken up.
  auto claim = session ? claim_job(*agent, job.job_id, *session) : std::nullopt;
  if (!claim) {
    // Its end was reported already (owed from the last run, or just now): nothing is left to
    // watch. Running, or the session ended: the entry stays.
    if (agent->finished_jobs.lock()->contains(job.job_id)) forget_watched(*agent, job.job_id);
    return;
  }
  {
    const runner::RunnerEnv env = make_runner_env(agent, claim->session_token);
    auto adapter = adapter_for_printer(agent, *printer);
    runner::watch_print(env, adapter, printer->name, job, claim->job_token, runner::WatchStart::resumed);
  }
  release_job(*agent, job.job_id, claim->job_token);
  publish_status(*agent);
}

}  // namespace

void resume_watched_job(std::shared_ptr<AgentShared> agent, store::WatchedJob job) {
  auto session = agent->session_token.get();
  resume_in(std::move(agent), std::move(session), std::move(job));
}

void resume_watched_job(std::shared_ptr<AgentShared> agent, rt::CancellationToken session, store::WatchedJob job) {
  resume_in(std::move(agent), std::move(session), std::move(job));
}

}  // namespace vesk::agent
