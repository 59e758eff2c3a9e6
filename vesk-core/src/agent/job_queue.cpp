#include "agent/job_queue.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "agent/jobs.hpp"
#include "agent/shared.hpp"
#include "log/log.hpp"
#include "rt/task.hpp"

namespace vesk::agent {
namespace {

// Gives the job's id back unless another claim holds it by now (after an unlink the same id
// may have been claimed again).
void release_claim(AgentShared& agent, const QueuedJob& job) {
  auto running = agent.running_jobs.lock();
  if (auto it = running->find(job.id); it != running->end() && it->second.same_as(job.job_token)) running->erase(it);
}

// A job cancelled while it waited ends without running. Its own cancel is reported, so the
// job list doesn't hand it out again; when its session ended (a stop or an unlink) nothing is
// said: the job stays the service's to hand out to the next session.
void end_unrun(const std::shared_ptr<AgentShared>& agent, const QueuedJob& job) {
  // Reported before the claim goes, so a repeat of the id finds it finished, never free.
  if (!job.session_token.is_cancelled()) {
    log::get(log::kRunner)->info("job {}: {}", job.id, "cancelled");
    AgentJobReporter(agent, job.session_token)
        .update_job(runner::JobReport{job.id, api::JobStatus::cancelled, std::nullopt, std::nullopt, std::nullopt});
  }
  release_claim(*agent, job);
  publish_status(*agent);
}

// Takes the job's entry out of the waiting claims; false when it is no longer there (the job
// ended while it waited).
bool take_claim(JobQueue& queue, const QueuedJob& job) {
  auto it = queue.waiting_ids.find(job.id);
  if (it == queue.waiting_ids.end() || !it->second.job_token.same_as(job.job_token)) return false;
  queue.waiting_ids.erase(it);
  return true;
}

// One runner's place among the run limit. It is given back when the runner finds nothing left
// to do, or, should the runner end otherwise (its thread couldn't start, a run threw), when
// the slot goes.
class RunnerSlot {
 public:
  explicit RunnerSlot(std::shared_ptr<AgentShared> agent) : agent_(std::move(agent)) {}
  RunnerSlot(const RunnerSlot&) = delete;
  RunnerSlot& operator=(const RunnerSlot&) = delete;
  ~RunnerSlot() {
    if (!given_back_) --agent_->job_queue.lock()->runners;
  }

  // The next waiting job, or none; on none the place is given back under the same lock, so a
  // job queued meanwhile finds a free place and starts a runner of its own.
  std::optional<QueuedJob> next() {
    auto queue = agent_->job_queue.lock();
    while (!queue->waiting.empty()) {
      QueuedJob job = std::move(queue->waiting.front());
      queue->waiting.pop_front();
      if (take_claim(*queue, job)) return job;
    }
    --queue->runners;
    given_back_ = true;
    return std::nullopt;
  }

  const std::shared_ptr<AgentShared>& agent() const { return agent_; }

 private:
  std::shared_ptr<AgentShared> agent_;
  bool given_back_ = false;
};

// The task that ends cancelled waiting jobs; like a runner's slot, its place is given back when
// it finds nothing left, or when it ends otherwise.
class EnderSlot {
 public:
  explicit EnderSlot(std::shared_ptr<AgentShared> agent) : agent_(std::move(agent)) {}
  EnderSlot(const EnderSlot&) = delete;
  EnderSlot& operator=(const EnderSlot&) = delete;
  ~EnderSlot() {
    if (!given_back_) agent_->job_queue.lock()->ender = false;
  }

  void run() {
    while (true) {
      QueuedJob job;
      {
        auto queue = agent_->job_queue.lock();
        if (queue->cancelled.empty()) {
          queue->ender = false;
          given_back_ = true;
          return;
        }
        job = std::move(queue->cancelled.front());
        queue->cancelled.pop_front();
      }
      end_unrun(agent_, job);
    }
  }

 private:
  std::shared_ptr<AgentShared> agent_;
  bool given_back_ = false;
};

void run_queued_jobs(RunnerSlot& slot) {
  while (auto job = slot.next()) {
    if (job->job_token.is_cancelled()) {
      end_unrun(slot.agent(), *job);
      continue;
    }
    run_job_task(job->id, slot.agent(), std::move(job->session_token), std::move(job->job_token));
  }
}

}  // namespace

void queue_job(const std::shared_ptr<AgentShared>& agent, QueuedJob job) {
  const std::size_t limit = std::max<std::size_t>(1, agent->timings.job_runs_at_once);
  bool start_runner = false;
  {
    auto queue = agent->job_queue.lock();
    queue->waiting_ids.insert_or_assign(job.id, job);
    queue->waiting.push_back(std::move(job));
    if (queue->runners < limit) {
      ++queue->runners;
      start_runner = true;
    }
  }
  if (!start_runner) return;
  auto slot = std::make_shared<RunnerSlot>(agent);
  rt::spawn("job", [slot = std::move(slot)] { run_queued_jobs(*slot); });
}

bool end_cancelled_waiting_job(const std::shared_ptr<AgentShared>& agent, const std::string& job_id) {
  bool start_ender = false;
  {
    auto queue = agent->job_queue.lock();
    auto it = queue->waiting_ids.find(job_id);
    if (it == queue->waiting_ids.end()) return false;
    queue->cancelled.push_back(std::move(it->second));
    queue->waiting_ids.erase(it);  // its entry in `waiting` is passed over
    start_ender = !std::exchange(queue->ender, true);
  }
  if (start_ender) {
    auto slot = std::make_shared<EnderSlot>(agent);
    rt::spawn("job cancel", [slot = std::move(slot)] { slot->run(); });
  }
  return true;
}

void drop_ended_sessions(AgentShared& agent) {
  // Jobs wait in arrival order, so those of an ended session stand before any of the next.
  std::vector<QueuedJob> ended;
  {
    auto queue = agent.job_queue.lock();
    while (!queue->waiting.empty() && queue->waiting.front().session_token.is_cancelled()) {
      QueuedJob job = std::move(queue->waiting.front());
      queue->waiting.pop_front();
      if (take_claim(*queue, job)) ended.push_back(std::move(job));
    }
  }
  if (ended.empty()) return;
  for (const auto& job : ended) release_claim(agent, job);
  publish_status(agent);
}

void start_job(const std::shared_ptr<AgentShared>& agent, const std::string& job_id,
               const std::optional<rt::CancellationToken>& session) {
  // A watched print is its resume's until the resume ends it, whatever the service lists: the
  // service may not have heard yet that it prints, or how it ended. Only a job run that holds
  // the claim adds an entry, so nothing can slip in between this test and the claim.
  if (still_watched(*agent, job_id)) return;
  drop_ended_sessions(*agent);  // their claims mustn't refuse this session's jobs
  auto claim = session ? claim_job(*agent, job_id, *session) : claim_job(*agent, job_id);
  if (!claim) return;
  publish_status(*agent);
  // Claimed now, so a repeat or a cancel finds it; run when a runner is free.
  queue_job(agent, QueuedJob{job_id, std::move(claim->job_token), std::move(claim->session_token)});
}

}  // namespace vesk::agent
