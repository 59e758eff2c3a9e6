// Deliberately wrong uses of the agent's locks, one per case. scripts/test-thread-safety compiles
// the file with each case and expects the analysis to refuse it with the case's message, and
// without a case expects it to compile, so the check is shown to catch what it is there for.

#include "agent/shared.hpp"

namespace vesk::agent {

// The rules kept: the memo under `status`, `known_printers` after it, a lock a function needs
// held is held.
void memo_under_status(AgentShared& agent) VESK_REQUIRES(agent.status) { agent.publish_memo.last.reset(); }

void rules_kept(AgentShared& agent) {
  auto status = agent.status.lock();
  memo_under_status(agent);
  auto printers = agent.known_printers.lock();
}

#if defined(VESK_WRONG_ORDER)
void wrong(AgentShared& agent) {
  auto printers = agent.known_printers.lock();
  auto status = agent.status.lock();
}
#elif defined(VESK_WRONG_UNGUARDED)
void wrong(AgentShared& agent) { agent.publish_memo.last.reset(); }
#elif defined(VESK_WRONG_NOT_HELD)
void wrong(AgentShared& agent) { memo_under_status(agent); }
#elif defined(VESK_WRONG_HELD)
void wrong(AgentShared& agent) {
  auto status = agent.status.lock();
  publish_status(agent);
}
#elif defined(VESK_WRONG_TWICE)
void wrong(AgentShared& agent) {
  auto reports = agent.job_reports.lock();
  auto again = agent.job_reports.lock();
}
#endif

}  // namespace vesk::agent
