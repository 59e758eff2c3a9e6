/*
 * Builds the agent's state snapshot from its separately locked parts and sends it to the watch
 * when a value in it has changed. set_connection_state and detect_environment release their own
 * lock and then call publish_status, which publishes at once or, under an open StatusBatch for
 * that agent on the same thread, leaves a mark for the batch's destructor. PublishMemo carries the
 * sort keys, the order and the last snapshot from one publish to the next under the `status` lock.
 * The remaining functions declare the lock order, test whether a session still holds and save the
 * settings.
 */
#include "agent/shared.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <tuple>

#include "log/log.hpp"
#include "slicers.hpp"
#include "text/unicode_case.hpp"

namespace vesk::agent {
namespace {

// The reference stays valid as long as the agent keeps its own registry source, or for the whole
// process when the system registry is used.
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

// Takes no lock; it only declares which one comes first. The member is the last one in
// AgentShared, so the locks named here are already constructed. The pairs form chains, such as
// `status`, `running_jobs`, `finished_jobs`, `session_token`.
AgentShared::OrderedLocks::OrderedLocks(AgentShared& agent) {
  for (rt::LockOrder* later : std::initializer_list<rt::LockOrder*>{&agent.known_printers, &agent.environment,
                                                                    &agent.running_jobs, &agent.pairing_token}) {
    agent.status.comes_before(*later);
  }
  agent.running_jobs.comes_before(agent.finished_jobs);
  // Work tests that its session still holds under the lock of what it adds.
  for (rt::LockOrder* outer :
       std::initializer_list<rt::LockOrder*>{&agent.running_jobs, &agent.finished_jobs, &agent.known_printers,
                                             &agent.job_reports, &agent.config, &agent.status, &agent.last_scan}) {
    outer->comes_before(agent.session_token);
  }
  agent.owed_written.comes_before(agent.job_reports);
  agent.job_reports.comes_before(agent.last_scan);
  agent.job_reports.comes_before(agent.reports_in_flight);
  agent.reports_in_flight.only_inside(agent.job_reports);
}

// shows() compares these same fields without building a PrinterStatus, and operator== in
// snapshot.cpp compares them again. A field added here must be added to both, or a change to it
// alone is not sent.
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

namespace {

// The batch open on this thread, and whether a publish was asked for inside it.
thread_local AgentShared* batch_agent = nullptr;
thread_local bool batch_due = false;

template <class T, class U>
bool assign(T& field, const U& value) {
  if (field == value) return false;
  field = value;
  return true;
}

// Progress as the snapshot compares it: a value that is not finite counts as absent.
std::optional<double> finite(std::optional<double> p) {
  // NaN is unequal to itself, so without this a printer with a NaN progress would look changed at
  // each publish.
  if (p && !std::isfinite(*p)) return std::nullopt;
  return p;
}

// Whether `shown` is already what printer_status_of(id, printer) would give.
bool shows(const PrinterStatus& shown, const std::string& id, const KnownPrinter& printer) {
  return shown.id == id && shown.name == printer.config.name && shown.kind == printer.config.kind &&
         shown.model == printer.config.model && shown.state == printer.status.state &&
         finite(shown.progress) == finite(printer.status.progress) &&
         shown.time_left_seconds == printer.status.time_left && shown.job_name == printer.status.job_name &&
         shown.message == printer.status.message;
}

// Brings the snapshot's printers in line with the known printers; true when they changed.
bool update_printers(PublishMemo& memo, std::vector<PrinterStatus>& shown,
                     const std::unordered_map<std::string, KnownPrinter>& printers) {
  // Equal sizes, with each printer found in the keys under its old name, prove that the set and
  // the order still hold. With keys a, b and printers a, c the sizes match, but c is not found, so
  // the list is regrouped.
  bool regroup = printers.size() != memo.keys.size();
  for (auto it = printers.begin(); !regroup && it != printers.end(); ++it) {
    auto key = memo.keys.find(it->first);
    regroup = key == memo.keys.end() || key->second.name != it->second.config.name;
  }
  if (!regroup) {
    bool changed = false;
    // `shown` and memo.order run in parallel: shown[i] is the row of the printer whose id is
    // order[i]. Only rows that differ are rebuilt.
    for (std::size_t i = 0; i < memo.order.size(); ++i) {
      const auto& id = memo.order[i];
      const KnownPrinter& printer = printers.at(id);
      if (shows(shown[i], id, printer)) continue;
      shown[i] = printer_status_of(id, printer);
      changed = true;
    }
    return changed;
  }

  std::unordered_map<std::string, PublishMemo::SortKey> keys;
  keys.reserve(printers.size());
  for (const auto& [id, printer] : printers) {
    auto old = memo.keys.find(id);
    if (old != memo.keys.end() && old->second.name == printer.config.name) {
      // Moving the old key out is fine because ids are unique in the map, so no key is moved
      // twice, and memo.keys is replaced as a whole right after the loop.
      keys.emplace(id, std::move(old->second));
    } else {
      keys.emplace(id, PublishMemo::SortKey{printer.config.name, text::unicode_lower(printer.config.name)});
    }
  }
  memo.keys = std::move(keys);
  // The pointers lead into memo.keys, which must not change until the loop below has copied the
  // ids out.
  std::vector<std::pair<const std::string*, const std::string*>> sorted;  // (lowered name, id)
  sorted.reserve(memo.keys.size());
  for (const auto& [id, key] : memo.keys) sorted.emplace_back(&key.lowered, &id);
  // Byte order of the lowered names, which is code-point order; the id settles equal names.
  std::ranges::sort(sorted, [](const auto& a, const auto& b) {
    // "Zed" and "abe" compare as "zed" and "abe", so "abe" comes first. Two printers named "mk4"
    // with ids p1 and p2 stay in that order, whatever order the hash map yields.
    return std::tie(*a.first, *a.second) < std::tie(*b.first, *b.second);
  });
  memo.order.clear();
  std::vector<PrinterStatus> list;
  list.reserve(sorted.size());
  for (const auto& [lowered, id] : sorted) {
    memo.order.push_back(*id);
    list.push_back(printer_status_of(*id, printers.at(*id)));
  }
  // Equality covers the ids, so a `shown` that is kept still lines up with the new memo.order.
  if (list == shown) return false;
  shown = std::move(list);
  return true;
}

// Updates memo.last in place. The locks for printers, environment and running jobs each get their
// own block, so only one of them is held at a time under `status`.
void publish_now(AgentShared& agent) {
  // `status` stays locked until the watch holds the new value, so snapshots reach the watch
  // in the order they were built; the watch's own lock is taken last and alone.
  auto status = agent.status.lock();
  PublishMemo& memo = agent.publish_memo;
  // Must be read before the next line fills memo.last: the first publish is sent even if it equals
  // a default snapshot.
  bool changed = !memo.last;
  StateSnapshot& snap = memo.last ? *memo.last : memo.last.emplace();
  {
    auto printers = agent.known_printers.lock();
    changed |= update_printers(memo, snap.printers, *printers);
  }
  {
    auto env = agent.environment.lock();
    changed |= assign(snap.bambu_connect, env->bambu_connect);
    // Only the slicer values and their order are compared, since the snapshot does not carry the
    // targets they were found at.
    bool same_slicers = snap.slicers.size() == env->slicers.size();
    for (std::size_t i = 0; same_slicers && i < snap.slicers.size(); ++i)
      same_slicers = snap.slicers[i] == env->slicers[i].slicer;
    if (!same_slicers) {
      snap.slicers.clear();
      for (const auto& found : env->slicers) snap.slicers.push_back(found.slicer);
      changed = true;
    }
  }
  // `|=` does not short-circuit, so each field is still brought up to date after an earlier one
  // has changed.
  changed |= assign(snap.server, agent.server);
  changed |= assign(snap.device_name, agent.device_name);
  changed |= assign(snap.pairing, status->pairing);
  changed |= assign(snap.pairing_error, status->pairing_error);
  changed |= assign(snap.account, status->account);
  changed |= assign(snap.connection, status->connection);
  changed |= assign(snap.discovered, status->discovered);
  changed |= assign(snap.scanning, status->scanning);
  changed |= assign(snap.scanned_once, status->scanned_once);
  changed |= assign(snap.unlinked_by_server, status->unlinked_by_server);
  changed |= assign(snap.link, status->link);
  {
    auto running = agent.running_jobs.lock();
    changed |= assign(snap.active_jobs, static_cast<std::uint64_t>(running->size()));
  }
  changed |= assign(snap.bambu_connect_for_this_os, kBambuConnectForThisOs);

  // Nothing differs from the last snapshot built, which the watch already holds.
  if (changed) agent.state_tx.send(snap);
}

}  // namespace

void publish_status(AgentShared& agent) {
  // A batch open for another agent does not hold this one's publish back.
  if (batch_agent == &agent) {
    batch_due = true;
    return;
  }
  publish_now(agent);
}

// Saves the enclosing batch's state, so batches can nest on one thread.
StatusBatch::StatusBatch(AgentShared& agent) : agent_(agent), outer_(batch_agent), outer_due_(batch_due) {
  batch_agent = &agent;
  batch_due = false;
}

// The outer state is restored before publishing. If the outer batch is for the same agent,
// publish_status only marks that one as due, so nested batches end in one snapshot. The destructor
// may publish, so none of the locks publish_status takes may be held when the batch ends.
StatusBatch::~StatusBatch() {
  const bool due = batch_due;
  batch_agent = outer_;
  batch_due = outer_due_;
  if (due) publish_status(agent_);
}

// All three tests count: forget_link empties the slot before the token is cancelled, a newer
// session puts another token there, and a stop leaves a cancelled token in place.
bool session_is_live(AgentShared& agent, const rt::CancellationToken& session) {
  auto slot = agent.session_token.lock();
  return *slot && (*slot)->same_as(session) && !session.is_cancelled();
}

bool session_keeps(AgentShared& agent, const rt::CancellationToken& session) {
  // The slot is not needed here: an unlink cancels the session before it clears the reports and
  // watched jobs, so whatever is added on this answer is still swept.
  if (!session.is_cancelled()) return true;
  auto slot = agent.session_token.lock();
  return agent.shutdown_token.is_cancelled() && *slot && (*slot)->same_as(session);
}

void set_connection_state(AgentShared& agent, api::ConnectionState state) {
  // The temporary lock ends with this statement, before publish_status takes `status` itself.
  agent.status.lock()->connection = state;
  publish_status(agent);
}

void detect_environment(AgentShared& agent) {
  const auto& registry = registry_of(agent);
  const auto env = env_of(agent);

  DetectedEnvironment found;
  found.bambu_connect = slicers::bambu_connect_installed(registry, env);
  // The fixed order makes two runs with the same finds compare equal below.
  for (auto s : {api::Slicer::bambu_studio, api::Slicer::orcaslicer, api::Slicer::prusaslicer, api::Slicer::cura}) {
    if (auto target = slicers::find_slicer(s, registry, env)) found.slicers.push_back({*target, s});
  }

  {
    // The lookups above ran without this lock. It is released before publish_status, which takes
    // it again.
    auto current = agent.environment.lock();
    if (*current == found) return;
    *current = std::move(found);
  }
  publish_status(agent);
  agent.report_wake.notify_one();
}

// `change` runs with `config` locked and must not take it again. Saving under the same lock keeps
// the file in step with the order of the changes.
void update_settings(AgentShared& agent, const std::function<void(store::Config&)>& change) {
  auto config = agent.config.lock();
  change(*config);
  if (auto saved = store::save_config(*config, agent.paths.config_dir / store::kConfigFileName); !saved) {
    log::get(log::kAgent)->warn("couldn't save settings: {}", saved.error());
  }
}

std::optional<bool> start_at_login_setting(AgentShared& agent) { return agent.config.lock()->start_at_login; }

}  // namespace vesk::agent
