#include "agent/lifecycle.hpp"

#include <algorithm>
#include <system_error>

#include "agent/construct.hpp"
#include "agent/events.hpp"
#include "agent/jobs.hpp"
#include "agent/reports.hpp"
#include "agent/scan.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "rt/task.hpp"

namespace vesk::agent {

namespace fs = std::filesystem;

void clean_jobs_folder(const fs::path& jobs_folder, std::chrono::seconds max_age, const rt::Clock& clock) {
  std::error_code ec;
  fs::directory_iterator it(jobs_folder, ec);
  // A folder that doesn't exist yet ends up here too: there is nothing to clean.
  if (ec) return;
  const auto now = clock.now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // An error code of its own lets one unreadable entry be skipped without ending the walk.
    std::error_code entry_ec;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    const auto written_sys = std::chrono::file_clock::to_sys(written);
    if (now - written_sys <= max_age) continue;  // exactly the age stays; the future stays too
    // Only folders go; a plain file's removal fails, and that is ignored.
    if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec)) continue;
    // Errors are dropped; what couldn't be removed is tried again at the next start.
    fs::remove_all(it->path(), entry_ec);
  }
}

void start_agent(const std::shared_ptr<AgentShared>& agent) {
  clean_jobs_folder(agent->paths.cache_dir / "jobs", agent->timings.jobs_folder_max_age, agent->now_clock());
  if (is_linked(*agent)) start_linked_tasks(agent);
  if (agent->pending_link) rt::spawn("read-link", [agent] { read_link_again(agent); });
  rt::spawn("environment", [agent] { run_environment_watch(agent); });
}

void start_linked_tasks(const std::shared_ptr<AgentShared>& agent) {
  auto session = agent->shutdown_token.child();
  std::optional<rt::CancellationToken> old;
  {
    auto slot = agent->session_token.lock();
    old = std::exchange(*slot, session);
  }
  if (old) old->cancel();

  rt::spawn("events", [agent, session] { run_events(agent, session); });
  rt::spawn("reports", [agent, session] { run_reports(agent, session); });
  rt::spawn("periodic-scan", [agent, session] { run_periodic_scan(agent, session); });

  const auto watched = agent->config.lock()->watched_jobs;
  for (const auto& job : watched) {
    rt::spawn("resume-job", [agent, session, job] { resume_watched_job(agent, session, job); });
  }
}

void stop_agent(AgentShared& agent) {
  agent.shutdown_token.cancel();
  // The ended session stays in its slot: what its work still adds (a print's last report, a
  // started print's watch) is told by it from the work of a session an unlink ended, and is kept
  // for the next start.
  std::optional<rt::CancellationToken> session = agent.session_token.get();
  if (session) session->cancel();
  // The folder is free for the next engine; what this one's tasks still write as they end holds
  // each file's own lock.
  agent.folder_lock.lock()->reset();
}

void run_periodic_scan(std::shared_ptr<AgentShared> agent, rt::CancellationToken session) {
  while (!session.is_cancelled()) {
    // Scans at once and then after each interval, whereas the environment watch sleeps first.
    scan_printers(*agent);
    if (!rt::sleep_for(session, agent->timings.periodic_scan)) return;
  }
}

void spawn_scan(const std::shared_ptr<AgentShared>& agent) {
  rt::spawn("scan", [agent] { scan_task(agent); });
}

void run_environment_watch(std::shared_ptr<AgentShared> agent) {
  while (rt::sleep_for(agent->shutdown_token, agent->timings.environment_watch)) {
    detect_environment(*agent);
  }
}

bool is_linked(AgentShared& agent) { return agent.status.lock()->link == api::LinkState::linked; }

rt::BroadcastReceiver<Notice> subscribe_notices(AgentShared& agent) { return agent.notices.subscribe(); }

std::string service_page_url(const AgentShared& agent, std::string_view path) { return agent.api->api_url(path); }

StateSnapshot current_snapshot(const AgentShared& agent) {
  auto snap = agent.state_tx.borrow();
  return snap;
}

void set_start_at_login(AgentShared& agent, bool on) {
  update_settings(agent, [on](store::Config& c) { c.start_at_login = on; });
}

void read_link_again(std::shared_ptr<AgentShared> agent) {
  if (!agent->pending_link) return;
  PendingLink pending = *agent->pending_link;
  for (std::uint64_t attempt = 0;; ++attempt) {
    const auto wait = rt::backoff_step(agent->timings.link_read_retry, attempt, std::chrono::seconds(1));
    if (!rt::sleep_for(agent->shutdown_token, wait)) return;
    switch (try_reading_link(agent, pending)) {
      case LinkRead::unreadable: continue;
      case LinkRead::linked:
        log::get(log::kStore)->info("the saved link reads again");
        start_linked_tasks(agent);
        return;
      case LinkRead::not_linked:
      case LinkRead::taken_over: return;
    }
  }
}

}  // namespace vesk::agent
