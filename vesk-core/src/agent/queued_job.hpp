#pragma once
// The data of the job queue (job_queue.hpp): the agent holds it under a lock of its own.

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

#include "rt/cancel.hpp"

namespace vesk::agent {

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

}  // namespace vesk::agent
