#pragma once
// Known printers: the account's printers with their credentials in the secret store, one
// status-check task each (with the OctoPrint application-key approval), and the status store
// that tells the user when a reachable printer stops answering.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapter.hpp"
#include "agent/shared.hpp"
#include "api/records.hpp"
#include "rt/cancel.hpp"
#include "store/secrets.hpp"

namespace vesk::agent {

inline constexpr std::string_view kAppName = "Quillforge Vesk";

// When upsert_printer replaces a known printer: only when its record changed, or always (a new
// record and a new check even for the same one).
enum class Upsert { if_changed, always };

// Adds or replaces a known printer of `session`'s and (re)starts its check under it; an
// unchanged printer is left alone unless `when` is always. Nothing is added unless the session
// is live (session_is_live, tested under `known_printers` with the write): a printer list that
// arrives as an unlink or a stop ends the session leaves no printer behind. True when it was added.
bool upsert_printer(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& session,
                    const api::PrinterConfig& config, Upsert when);
// The same under the session in the slot now; without one nothing is added.
bool upsert_printer(const std::shared_ptr<AgentShared>& agent, const api::PrinterConfig& config, Upsert when);
// Forgets a printer and deletes its secret (also when it wasn't known).
void remove_printer(AgentShared& agent, const std::string& id) VESK_EXCLUDES(agent.status, agent.known_printers);
// Drops from the discovered list every find that is now a known printer.
void refilter_discovered(AgentShared& agent) VESK_EXCLUDES(agent.status, agent.known_printers);

std::expected<void, std::string> save_printer_credentials(store::SecretStore& secrets, std::string_view server_key,
                                                          std::string_view id, const api::Credentials& credentials);
// None for a missing entry, a store error or a text that isn't one Credentials value.
std::optional<api::Credentials> load_printer_credentials(store::SecretStore& secrets, std::string_view server_key,
                                                         std::string_view id);

// The per-printer task's body; returns when the task ends.
void printer_check_task(std::shared_ptr<AgentShared> agent, api::PrinterConfig config, rt::CancellationToken token);

// Stores a status for a known printer (dropped for an unknown id); may send the
// "Couldn't reach {}" notice.
void set_printer_status(AgentShared& agent, const std::string& id, adapters::AdapterStatus status)
    VESK_EXCLUDES(agent.status, agent.known_printers);

adapters::AdapterStatus offline_status(std::string message);

std::shared_ptr<adapters::PrinterAdapter> adapter_for_printer(AgentShared& agent, const api::PrinterConfig& config);

// The same for callers that hold the agent by its shared pointer.
inline void remove_printer(const std::shared_ptr<AgentShared>& agent, const std::string& id) {
  remove_printer(*agent, id);
}
inline void refilter_discovered(const std::shared_ptr<AgentShared>& agent) { refilter_discovered(*agent); }
inline void set_printer_status(const std::shared_ptr<AgentShared>& agent, const std::string& id,
                               adapters::AdapterStatus status) {
  set_printer_status(*agent, id, std::move(status));
}
inline std::shared_ptr<adapters::PrinterAdapter> adapter_for_printer(const std::shared_ptr<AgentShared>& agent,
                                                                     const api::PrinterConfig& config) {
  return adapter_for_printer(*agent, config);
}

}  // namespace vesk::agent
