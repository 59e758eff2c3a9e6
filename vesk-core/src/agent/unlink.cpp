#include "agent/unlink.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/owed_reports.hpp"
#include "log/log.hpp"
#include "store/secrets.hpp"

namespace vesk::agent {

namespace {

// Everything after the session token is out of its slot. Each lock is released before the next
// is taken; the secret store and the settings file are reached with no agent lock held (except
// `config`, which is held while config.json is written).
void forget_rest(AgentShared& agent, bool by_server, std::optional<rt::CancellationToken> session) {
  if (session) session->cancel();

  std::vector<rt::CancellationToken> jobs;
  {
    auto running = agent.running_jobs.lock();
    jobs.reserve(running->size());
    for (auto& [id, token] : *running) jobs.push_back(token);
    running->clear();
  }
  for (auto& token : jobs) token.cancel();

  std::vector<std::string> printer_ids;
  std::vector<rt::CancellationToken> checks;
  {
    auto printers = agent.known_printers.lock();
    printer_ids.reserve(printers->size());
    for (auto& [id, printer] : *printers) {
      printer_ids.push_back(id);
      checks.push_back(printer.check_token);
    }
    printers->clear();
  }
  for (auto& token : checks) token.cancel();

  if (agent.secrets) {
    for (const auto& id : printer_ids) (void)agent.secrets->remove(store::printer_key(agent.paths.server_key, id));
    (void)agent.secrets->remove(store::token_key(agent.paths.server_key));
  }
  if (agent.api) agent.api->set_token(std::nullopt);

  update_settings(agent, [](store::Config& config) {
    config.agent_id.reset();
    config.account.reset();
    config.watched_jobs.clear();
  });

  {
    auto status = agent.status.lock();
    status->link = api::LinkState::unlinked;
    status->account.reset();
    status->connection = api::ConnectionState::offline;
    status->discovered.clear();
    status->scanned_once = false;
    status->unlinked_by_server = by_server;
  }
  {
    auto reports = agent.job_reports.lock();
    reports->clear();
    agent.reports_in_flight.lock()->clear();
  }
  save_owed_reports(agent);
  agent.last_scan.lock()->reset();

  publish_status(agent);

  if (by_server) agent.notices.send(Notice{kUnlinkedTitle, kUnlinkedBody});
}

}  // namespace

void unlink_this_computer(const std::shared_ptr<AgentShared>& agent) {
  if (auto done = agent->api->post_unlink(); !done) {
    log::get(log::kAgent)->warn("couldn't unlink on the server: {}", done.error().text());
  }
  forget_link(*agent, UnlinkedBy::user);
}

void forget_link(AgentShared& agent, UnlinkedBy by) {
  const bool by_server = by == UnlinkedBy::server;
  std::optional<rt::CancellationToken> session;
  {
    auto slot = agent.session_token.lock();
    session = std::exchange(*slot, std::nullopt);
  }
  forget_rest(agent, by_server, std::move(session));
}

bool forget_link(AgentShared& agent, UnlinkedBy by, const rt::CancellationToken& session) {
  const bool by_server = by == UnlinkedBy::server;
  std::optional<rt::CancellationToken> current;
  {
    auto slot = agent.session_token.lock();
    // Only the live, current session may end the link; the check and the take-out happen under
    // one lock so two overlapping 401s of one session forget the link once.
    if (!*slot || !(*slot)->same_as(session) || session.is_cancelled()) return false;
    current = std::exchange(*slot, std::nullopt);
  }
  forget_rest(agent, by_server, std::move(current));
  return true;
}

}  // namespace vesk::agent
