#pragma once
// The job runs at once are bounded: a claimed job waits in arrival order until one of a few
// runners takes it up. However many job ids the service announces, the program makes no more
// than that many threads for them, and the event stream only ever queues.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "rt/cancel.hpp"

namespace vesk::agent {

struct AgentShared;

// One claimed job waiting for a runner: its id and the tokens of its claim.
struct QueuedJob {
  std::string id;
  rt::CancellationToken job_token;
  rt::CancellationToken session_token;
};

// The waiting jobs, oldest first, and how many runners are taking them up. `waiting_ids`
// holds the claim of each job still to run; an entry of `waiting` whose claim is no longer
// there was ended while it waited and is passed over.
struct JobQueue {
  std::deque<QueuedJob> waiting;
  std::unordered_map<std::string, QueuedJob> waiting_ids;
  std::size_t runners = 0;
  // Waiting jobs cancelled by the service, for one task of their own to end (their report is a
  // file write, which the event stream doesn't wait for), and whether that task is at work.
  std::deque<QueuedJob> cancelled;
  bool ender = false;
};

// Queues a claimed job and starts a runner when fewer than the run limit are at work.
void queue_job(const std::shared_ptr<AgentShared>& agent, QueuedJob job);

// Ends the job soon when it is waiting, without running it: a cancelled job doesn't wait for
// a runner to say so. False when the job isn't waiting (it runs, or isn't claimed).
bool end_cancelled_waiting_job(const std::shared_ptr<AgentShared>& agent, const std::string& job_id);

// Drops the claims of waiting jobs whose session has ended, so that a new session can claim
// their ids at once rather than after the runners reach them.
void drop_ended_sessions(AgentShared& agent);

}  // namespace vesk::agent
