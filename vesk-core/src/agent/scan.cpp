#include "agent/scan.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include "discovery/ssdp.hpp"
#include "rt/task.hpp"
#include "text/unicode_case.hpp"

namespace vesk::agent {
namespace {

// Probes run at once, but a LAN that announces hundreds of services doesn't get as many
// threads: this many workers share them.
constexpr std::size_t kMaxProbeThreads = 64;

// Two Bambu Connect entries are compared by serial alone, and a serial missing on either side
// means no match. Other kinds need the same host, and the port counts only when the known printer
// has one: known `shop` without a port matches `shop` on 80 or 5000, but known `shop` on 5000
// doesn't match a find without a port.
bool matches(const api::DiscoveredPrinter& find, const api::PrinterConfig& known) {
  using api::PrinterKind;
  if (find.kind == PrinterKind::bambu_connect && known.kind == PrinterKind::bambu_connect) {
    return find.serial && known.serial && *find.serial == *known.serial;
  }
  if (find.kind != known.kind) return false;
  if (!known.host || *known.host != find.host) return false;
  return !known.port || (find.port && *find.port == *known.port);
}

std::optional<rt::CancellationToken> current_session(AgentShared& agent) { return agent.session_token.get(); }

// Two absent tokens count as the same session; a cancelled token matches nothing, not even itself.
bool same_session(const std::optional<rt::CancellationToken>& a, const std::optional<rt::CancellationToken>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->same_as(*b) && !a->is_cancelled());
}

// Clears `scanning` and publishes when the scan leaves early (an exception on the way).
class ScanningGuard {
 public:
  explicit ScanningGuard(AgentShared& agent) : agent_(agent) {}
  ~ScanningGuard() {
    if (done_) return;
    agent_.status.lock()->scanning = false;
    publish_status(agent_);
  }
  void done() { done_ = true; }

 private:
  AgentShared& agent_;
  bool done_ = false;
};

}  // namespace

ScanSources default_scan_sources() {
  return {
      [](std::chrono::milliseconds d, const rt::CancellationToken& t) { return discovery::discover_ssdp(d, {}, t); },
      [](std::chrono::milliseconds d, const rt::CancellationToken& t) { return discovery::browse_mdns(d, {}, t); },
      [](const http::Client& c, const discovery::MdnsService& s, const rt::CancellationToken& t) {
        return discovery::probe_service(c, s, {}, t);
      },
  };
}

std::vector<api::DiscoveredPrinter> filter_known_printers(std::vector<api::DiscoveredPrinter> found,
                                                          std::span<const api::PrinterConfig> known) {
  std::erase_if(found, [&](const api::DiscoveredPrinter& f) {
    return std::any_of(known.begin(), known.end(), [&](const api::PrinterConfig& k) { return matches(f, k); });
  });
  return found;
}

void sort_by_name(std::vector<api::DiscoveredPrinter>& printers) {
  if (printers.size() < 2) return;
  std::vector<std::pair<std::string, api::DiscoveredPrinter>> keyed;
  keyed.reserve(printers.size());
  for (auto& p : printers) keyed.emplace_back(text::unicode_lower(p.name), std::move(p));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  printers.clear();
  for (auto& [k, p] : keyed) printers.push_back(std::move(p));
}

namespace {

// Marks the scan under way, unless one is or the computer isn't linked. The session the scan
// belongs to, read with the link state: a result that arrives after an unlink or a new pairing
// must not be stored.
std::optional<std::optional<rt::CancellationToken>> begin_scan(AgentShared& agent) {
  auto status = agent.status.lock();
  if (status->scanning || status->link != api::LinkState::linked) return std::nullopt;
  status->scanning = true;
  return current_session(agent);
}

// What the network announces: the mDNS services still to probe, and the Bambu printers.
struct Announced {
  std::vector<discovery::MdnsService> services;
  std::vector<api::DiscoveredPrinter> bambu;
};

Announced listen(const ScanSources& sources, std::chrono::milliseconds duration, const rt::CancellationToken& token) {
  // The browse blocks, so it runs as a task of its own beside the SSDP search. It is waited for
  // before this frame ends, so it may use its values by reference.
  Announced found;
  const auto browse = rt::spawn("mdns browse", [&] {
    try {
      found.services = sources.browse(duration, token);
    } catch (...) {
      found.services.clear();  // a failed browse counts as no finds
    }
  });
  try {
    found.bambu = sources.ssdp(duration, token);
  } catch (...) {
    found.bambu.clear();
  }
  browse.wait();
  return found;
}

// Each service probed by one of a few workers; the printer it is, if any, at its index.
std::vector<std::optional<api::DiscoveredPrinter>> probe_services(AgentShared& agent, const ScanSources& sources,
                                                                  const std::vector<discovery::MdnsService>& services,
                                                                  const rt::CancellationToken& token) {
  std::vector<std::optional<api::DiscoveredPrinter>> probed(services.size());
  if (services.empty() || !agent.http) return probed;
  std::atomic<std::size_t> next{0};
  std::vector<rt::TaskHandle> workers;
  const std::size_t n = std::min(services.size(), kMaxProbeThreads);
  workers.reserve(n);
  for (std::size_t w = 0; w < n; ++w) {
    workers.push_back(rt::spawn("probe", [&] {
      for (std::size_t i = next++; i < services.size() && !token.is_cancelled(); i = next++) {
        try {
          probed[i] = sources.probe(*agent.http, services[i], token);
        } catch (...) {
          probed[i].reset();
        }
      }
    }));
  }
  for (const auto& t : workers) t.wait();
  return probed;
}

// One entry per key (the later find wins, in the place of the first), sorted by name.
std::vector<api::DiscoveredPrinter> merge_finds(std::vector<api::DiscoveredPrinter> bambu,
                                                std::vector<std::optional<api::DiscoveredPrinter>> probed) {
  std::map<std::string, api::DiscoveredPrinter> merged;
  std::vector<std::string> order;  // the map's values in merge order
  auto merge = [&](api::DiscoveredPrinter p) {
    if (!merged.contains(p.key)) order.push_back(p.key);
    merged.insert_or_assign(p.key, std::move(p));
  };
  for (auto& p : bambu) merge(std::move(p));
  for (auto& p : probed) {
    if (p) merge(std::move(*p));
  }
  std::vector<api::DiscoveredPrinter> found;
  found.reserve(order.size());
  for (const auto& k : order) found.push_back(std::move(merged.at(k)));
  sort_by_name(found);
  return found;
}

std::vector<api::PrinterConfig> known_configs(AgentShared& agent) {
  std::vector<api::PrinterConfig> known;
  auto printers = agent.known_printers.lock();
  for (const auto& [id, p] : *printers) known.push_back(p.config);
  return known;
}

// Stores the finds while the scan's session is still the linked one, and ends the scan.
void finish_scan(AgentShared& agent, const std::optional<rt::CancellationToken>& session,
                 std::vector<api::DiscoveredPrinter> filtered, ScanningGuard& guard) {
  // Each store tests the session under the lock of what it changes, as the unlink resets each.
  bool store = false;
  {
    auto status = agent.status.lock();
    store = status->link == api::LinkState::linked && same_session(session, current_session(agent));
    if (store) {
      status->discovered = filtered;
      status->scanned_once = true;
    }
    status->scanning = false;
  }
  guard.done();
  if (store) {
    auto waiting = agent.last_scan.lock();
    store = same_session(session, current_session(agent));
    if (store) *waiting = std::move(filtered);
  }
  publish_status(agent);
  if (store) agent.report_wake.notify_one();
}

}  // namespace

void scan_printers(AgentShared& agent, const ScanSources& sources) {
  const auto session = begin_scan(agent);
  if (!session) return;
  ScanningGuard guard(agent);
  publish_status(agent);

  // Every wait of the scan ends with the session, so a quit or an unlink never waits for it.
  const rt::CancellationToken token = *session ? **session : agent.shutdown_token;
  auto announced = listen(sources, agent.discovery_time, token);
  auto probed = probe_services(agent, sources, announced.services, token);
  auto found = merge_finds(std::move(announced.bambu), std::move(probed));
  finish_scan(agent, *session, filter_known_printers(std::move(found), known_configs(agent)), guard);
}

void scan_printers(AgentShared& agent) {
  if (agent.scan_sources) {
    scan_printers(agent, *agent.scan_sources);
  } else {
    scan_printers(agent, default_scan_sources());
  }
}

void scan_task(std::shared_ptr<AgentShared> agent) { scan_printers(*agent); }

}  // namespace vesk::agent
