#pragma once
// Starting and stopping the agent's life: the jobs-folder clean-up, the linked session with its
// long-lived tasks, the environment watch, the periodic scan, and the small operations through
// which the desktop shell reads and steers the agent.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared.hpp"

namespace vesk::agent {

// Cleans old downloads, starts the linked tasks when linked, starts the environment watch.
void start_agent(const std::shared_ptr<AgentShared>& agent);
// A new session token (replacing and cancelling any earlier one), then the event stream, the
// report loop, the periodic scan and one resume task per watched job.
void start_linked_tasks(const std::shared_ptr<AgentShared>& agent);
// Cancels the root token and the session token, which stays in its slot; tasks end without being
// awaited.
void stop_agent(AgentShared& agent);

void run_periodic_scan(std::shared_ptr<AgentShared> agent, rt::CancellationToken session);
void spawn_scan(const std::shared_ptr<AgentShared>& agent);
void run_environment_watch(std::shared_ptr<AgentShared> agent);

// Removes the folders of the jobs folder last written strictly more than `max_age` ago; plain
// files stay; errors are ignored.
void clean_jobs_folder(const std::filesystem::path& jobs_folder, std::chrono::seconds max_age, const rt::Clock& clock);

bool is_linked(AgentShared& agent) VESK_EXCLUDES(agent.status);
rt::BroadcastReceiver<Notice> subscribe_notices(AgentShared& agent);
// The service base URL with `path` in place of its own path.
std::string service_page_url(const AgentShared& agent, std::string_view path);
StateSnapshot current_snapshot(const AgentShared& agent);
void set_start_at_login(AgentShared& agent, bool on);

// The task that reads a pending link again, after each wait of timings.link_read_retry (the last
// repeating), until it reads (then the computer is linked and the linked tasks start), the store
// answers that there is no token (then it is not linked and the owed reports of the gone link are
// dropped), a pairing takes over, or the agent stops.
void read_link_again(std::shared_ptr<AgentShared> agent);

}  // namespace vesk::agent
