#pragma once
// Ending the link between this computer and the service account: the user's unlink tells the
// service and forgets the link locally; an unlink by the service (a 401 answer, the "unlinked"
// event) forgets it the same way and tells the user.

#include <memory>

#include "agent/shared.hpp"
#include "rt/cancel.hpp"

namespace vesk::agent {

// The notice sent when the service ended the link.
inline constexpr const char* kUnlinkedTitle = "This computer was unlinked";
inline constexpr const char* kUnlinkedBody = "Open Quillforge Vesk to link it again.";

// Who ended the link: the user here, or the service (its status and notice say so).
enum class UnlinkedBy { user, server };

// The user's unlink: POST /api/vesk/unlink (a failure is only logged), then forget_link by the
// user whatever the service said.
void unlink_this_computer(const std::shared_ptr<AgentShared>& agent);

// Forgets the link locally: the session and job tokens cancelled, the known printers dropped
// (their checks cancelled, their secrets deleted), the token deleted and taken from the service
// client, agentId, account and watchedJobs cleared in config.json (startAtLogin kept), the
// queued job reports and the waiting scan dropped, the status unlinked and offline. Unlinked by
// the server, the status says the service did it and the notice is sent. Never waits on the
// network or a timer.
void forget_link(AgentShared& agent, UnlinkedBy by);

// The same, asked for by a task of the linked session `session` (the event stream, the report
// loop, a job task) because the service said so. It does nothing, and gives false, when that
// session has already ended or is no longer the current one: an answer that arrives after the
// user unlinked or after a new pairing must not tear down the new state.
bool forget_link(AgentShared& agent, UnlinkedBy by, const rt::CancellationToken& session);

}  // namespace vesk::agent
