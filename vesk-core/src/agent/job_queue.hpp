#pragma once
// The job runs at once are bounded: a claimed job waits in arrival order until one of a few
// runners takes it up. However many job ids the service announces, the program makes no more
// than that many threads for them, and the event stream only ever queues.

#include <memory>
#include <optional>
#include <string>

#include "agent/queued_job.hpp"
#include "rt/cancel.hpp"

namespace vesk::agent {

struct AgentShared;

// Claims the job and queues it for one of the job runners; a refused claim
// does nothing. A job that stands among the watched jobs belongs to its resume and is refused
// here too. `session`: the event stream's, whose claim it is (claim_job with a session).
void start_job(const std::shared_ptr<AgentShared>& agent, const std::string& job_id,
               const std::optional<rt::CancellationToken>& session = std::nullopt);

// Queues a claimed job and starts a runner when fewer than the run limit are at work.
void queue_job(const std::shared_ptr<AgentShared>& agent, QueuedJob job);

// Ends the job soon when it is waiting, without running it: a cancelled job doesn't wait for
// a runner to say so. False when the job isn't waiting (it runs, or isn't claimed).
bool end_cancelled_waiting_job(const std::shared_ptr<AgentShared>& agent, const std::string& job_id);

// Drops the claims of waiting jobs whose session has ended, so that a new session can claim
// their ids at once rather than after the runners reach them.
void drop_ended_sessions(AgentShared& agent);

}  // namespace vesk::agent
