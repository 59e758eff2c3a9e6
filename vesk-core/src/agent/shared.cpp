#include "agent/shared.hpp"

#include <algorithm>
#include <string_view>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "log/log.hpp"
#include "slicers.hpp"

namespace vesk::agent {
namespace {

// Full Unicode lower-casing, so names sort the way people read them.
std::string unicode_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

const platform::RegistryView& registry_of(const AgentShared& agent) {
  if (agent.environment_sources.registry) return *agent.environment_sources.registry;
  // Never destroyed: the environment watch may still read it while the process exits.
  static const auto* system = new std::shared_ptr<const platform::RegistryView>(platform::system_registry());
  return **system;
}

platform::EnvGet env_of(const AgentShared& agent) {
  return agent.environment_sources.env ? agent.environment_sources.env : platform::process_env();
}

}  // namespace

PrinterStatus printer_status_of(const std::string& id, const KnownPrinter& printer) {
  PrinterStatus s;
  s.id = id;
  s.name = printer.config.name;
  s.kind = printer.config.kind;
  s.model = printer.config.model;
  s.state = printer.status.state;
  s.progress = printer.status.progress;
  s.time_left_seconds = printer.status.time_left;
  s.job_name = printer.status.job_name;
  s.message = printer.status.message;
  return s;
}

void publish_status(AgentShared& agent) {
  // `status` stays locked until the watch holds the new value, so snapshots reach the watch
  // in the order they were built; the watch's own lock is taken last and alone.
  auto status = agent.status.lock();

  StateSnapshot snap;
  {
    auto printers = agent.known_printers.lock();
    snap.printers.reserve(printers->size());
    for (const auto& [id, p] : *printers) snap.printers.push_back(printer_status_of(id, p));
  }
  if (snap.printers.size() >= 2) {
    std::vector<std::pair<std::string, PrinterStatus>> keyed;
    keyed.reserve(snap.printers.size());
    for (auto& p : snap.printers) keyed.emplace_back(unicode_lower(p.name), std::move(p));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    snap.printers.clear();
    for (auto& [k, p] : keyed) snap.printers.push_back(std::move(p));
  }
  {
    auto env = agent.environment.lock();
    snap.bambu_connect = env->bambu_connect;
    for (const auto& s : env->slicers) snap.slicers.push_back(s.slicer);
  }
  snap.server = agent.server;
  snap.device_name = agent.device_name;
  snap.pairing = status->pairing;
  snap.pairing_error = status->pairing_error;
  snap.account = status->account;
  snap.connection = status->connection;
  snap.discovered = status->discovered;
  snap.scanning = status->scanning;
  snap.scanned_once = status->scanned_once;
  snap.unlinked_by_server = status->unlinked_by_server;
  snap.link = status->link;
  {
    auto running = agent.running_jobs.lock();
    snap.active_jobs = running->size();
  }
  snap.bambu_connect_for_this_os = kBambuConnectForThisOs;

  agent.state_tx.send(std::move(snap));
}

void set_connection_state(AgentShared& agent, api::ConnectionState state) {
  agent.status.lock()->connection = state;
  publish_status(agent);
}

void detect_environment(AgentShared& agent) {
  const auto& registry = registry_of(agent);
  const auto env = env_of(agent);

  DetectedEnvironment found;
  found.bambu_connect = slicers::bambu_connect_installed(registry, env);
  for (auto s : {api::Slicer::bambu_studio, api::Slicer::orcaslicer, api::Slicer::prusaslicer, api::Slicer::cura}) {
    if (auto target = slicers::find_slicer(s, registry, env)) found.slicers.push_back({*target, s});
  }

  {
    auto current = agent.environment.lock();
    if (*current == found) return;
    *current = std::move(found);
  }
  publish_status(agent);
  agent.report_wake.notify_one();
}

void update_settings(AgentShared& agent, const std::function<void(store::Config&)>& change) {
  auto config = agent.config.lock();
  change(*config);
  if (auto saved = store::save_config(*config, agent.paths.config_dir / store::kConfigFileName); !saved) {
    log::get(log::kAgent)->warn("couldn't save settings: {}", saved.error());
  }
}

std::optional<bool> start_at_login_setting(AgentShared& agent) { return agent.config.lock()->start_at_login; }

}  // namespace vesk::agent
