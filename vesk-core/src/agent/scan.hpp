#pragma once
// The printer scan: the SSDP search and the mDNS browse side by side, every mDNS find
// probed, the finds merged, sorted and filtered against the known printers, then stored as
// the discovered list and as the scan waiting for the next report.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "agent/shared.hpp"
#include "api/records.hpp"
#include "discovery/mdns.hpp"
#include "http/client.hpp"
#include "rt/cancel.hpp"

namespace vesk::agent {

// Where the finds come from; tests replace these so nothing goes on the machine's own network.
// Each is given the scan's token, which ends it early when the session ends (an unlink, a quit).
struct ScanSources {
  std::function<std::vector<api::DiscoveredPrinter>(std::chrono::milliseconds, const rt::CancellationToken&)> ssdp;
  std::function<std::vector<discovery::MdnsService>(std::chrono::milliseconds, const rt::CancellationToken&)> browse;
  std::function<std::optional<api::DiscoveredPrinter>(const http::Client&, const discovery::MdnsService&,
                                                      const rt::CancellationToken&)>
      probe;
};

// discover_ssdp, browse_mdns and probe_service with their defaults.
ScanSources default_scan_sources();

// Runs one scan unless one runs already or the computer isn't linked. Never fails. The end of
// the linked session it began in (or, without one, the agent's stop) cuts it short: the
// listening and the probes end at once and nothing is stored.
void scan_printers(AgentShared& agent, const ScanSources& sources);

// The same with the agent's own sources: its `scan_sources` when set, else the real network.
void scan_printers(AgentShared& agent);

inline void scan_printers(const std::shared_ptr<AgentShared>& agent) { scan_printers(*agent); }
inline void scan_printers(const std::shared_ptr<AgentShared>& agent, const ScanSources& sources) {
  scan_printers(*agent, sources);
}

// The body of the task started for the service's "scan" event and by spawn_scan.
void scan_task(std::shared_ptr<AgentShared> agent);

// The finds that match no known printer, in their order.
std::vector<api::DiscoveredPrinter> filter_known_printers(std::vector<api::DiscoveredPrinter> found,
                                                          std::span<const api::PrinterConfig> known);

// Stable sort by the full Unicode lower-case form of the name, compared as UTF-8 bytes.
void sort_by_name(std::vector<api::DiscoveredPrinter>& printers);

}  // namespace vesk::agent
