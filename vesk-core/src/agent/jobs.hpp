#pragma once
// The agent's side of a print job: claiming a job id (at most once at a time, never again after
// a terminal report until the program restarts), the job's token under the linked session, the
// runner's environment and reporter, the job task, and the resume of prints that were being
// watched when the program last stopped.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/report_list.hpp"
#include "agent/shared.hpp"
#include "rt/cancel.hpp"
#include "runner/env.hpp"
#include "store/config.hpp"

namespace vesk::agent {

// What a successful claim hands out: the job's own token, and the session token it hangs
// under (the linked session's, or a stand-alone one when no session existed).
struct JobClaim {
  rt::CancellationToken job_token;
  rt::CancellationToken session_token;
};

// Claims the job id; none when it is running or has finished already.
// Lock order: running_jobs, then finished_jobs, then session_token.
std::optional<JobClaim> claim_job(AgentShared& agent, const std::string& job_id)
    VESK_EXCLUDES(agent.running_jobs, agent.finished_jobs, agent.session_token);
// The same for work of `session`: refused too unless `session` is live (session_is_live),
// tested under `running_jobs` with the insertion, so a claim made as an unlink or a stop ends
// the session is either swept by it or not made.
std::optional<JobClaim> claim_job(AgentShared& agent, const std::string& job_id, const rt::CancellationToken& session)
    VESK_EXCLUDES(agent.running_jobs, agent.finished_jobs, agent.session_token);

// Whether the job stands among the watched jobs of config.json (its resume's).
bool still_watched(AgentShared& agent, const std::string& job_id);

// The body of one job's task: run the job, then release its id, publish, wake the report loop
// and, when the service answered 401, forget the link of the job's session.
void run_job_task(const std::string& job_id, std::shared_ptr<AgentShared> agent, rt::CancellationToken session_token,
                  rt::CancellationToken job_token);

// The runner's environment for a job claimed under `session_token`.
runner::RunnerEnv make_runner_env(const std::shared_ptr<AgentShared>& agent, rt::CancellationToken session_token);

// The runner's way into the agent. It holds the agent weakly: once the agent is gone every call
// does nothing. Once the link the job was claimed under is gone (an unlink or a newer session
// ended its session), job reports and watched prints are dropped: they belong to no account now.
// Whether the session keeps them is tested under the lock of the list they go into.
class AgentJobReporter final : public runner::JobReporter {
 public:
  AgentJobReporter(std::weak_ptr<AgentShared> agent, rt::CancellationToken session)
      : agent_(std::move(agent)), session_(std::move(session)) {}
  void update_job(runner::JobReport report) override;
  void watch_job(store::WatchedJob job) override;
  void unwatch_job(const std::string& job_id) override;
  void send_notice(std::string title, std::string body) override;
  void report_printer_status(const std::string& printer_id, const adapters::AdapterStatus& status) override;

 private:
  // The agent, unless the job's link has ended.
  std::shared_ptr<AgentShared> linked_agent() const;

  std::weak_ptr<AgentShared> agent_;
  rt::CancellationToken session_;
};

// The same on the agent's pending reports, under their lock.
void upsert_job_report(AgentShared& agent, runner::JobReport report) VESK_EXCLUDES(agent.job_reports);
// Takes up watching a print saved in config.json: waits for its printer to be known, claims the
// job under `session` and watches it to its end. Gives up when the printer is still unknown a
// while after the first printer list arrived: the job is reported failed (nobody can tell how it
// ended) and the entry forgotten. A job whose end is known already (its terminal report is owed
// from the last run) is only forgotten. Its waits end with `session`; once that has ended
// nothing is claimed.
void resume_watched_job(std::shared_ptr<AgentShared> agent, rt::CancellationToken session, store::WatchedJob job);
// The same under the session in the slot now; without one its waits end with the agent and
// nothing is claimed.
void resume_watched_job(std::shared_ptr<AgentShared> agent, store::WatchedJob job);

// Marks that the service's printer list has been read; the resume's give-up time runs from the
// first one. Called by the event stream.
void note_printer_list_fetched(const std::shared_ptr<AgentShared>& agent);

}  // namespace vesk::agent
