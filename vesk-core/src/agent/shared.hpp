#pragma once
// The one shared agent object: the fixed facts of the run, the service client, the secret
// store, the printer client, the channels and the root token, and every piece of mutable state,
// each behind its own lock.
//
// Lock rules: each lock guards only its own field and is held briefly, never across a wait or
// a request. publish_status holds `status` while it takes `known_printers`, `environment` and
// `running_jobs` one at a time, so nobody takes `status` while holding one of those three.
// claim_job holds `running_jobs` while it takes `finished_jobs`, then `session_token`; the report
// loop's put-back holds `job_reports` while it takes `last_scan`; `reports_in_flight` is only
// taken inside `job_reports`; ending a pairing attempt holds `status` while it takes
// `pairing_token`. `config` is held while config.json is written, `owed_written` while
// job-reports.json is (it takes `job_reports` briefly inside). `session_token` is taken last:
// work tells whether its session still holds (session_is_live, session_keeps) under the lock
// of what it adds (`running_jobs`, `known_printers`, `job_reports`, `config`, `status`,
// `last_scan`), and nothing takes another lock while holding `session_token`.
// `job_queue` is taken with no other lock held.
//
// The compiler checks these orders within a function (VESK_ACQUIRED_AFTER below, with
// -Wthread-safety-beta); `OrderedLocks` states them again for the Debug check across functions.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "adapters/adapter.hpp"
#include "agent/queued_job.hpp"
#include "agent/snapshot.hpp"
#include "api/client.hpp"
#include "api/records.hpp"
#include "http/client.hpp"
#include "launcher.hpp"
#include "platform/environment.hpp"
#include "platform/registry.hpp"
#include "rt/cancel.hpp"
#include "rt/channels.hpp"
#include "rt/clock.hpp"
#include "rt/locked.hpp"
#include "rt/thread_safety.hpp"
#include "rt/timings.hpp"
#include "runner/env.hpp"
#include "store/config.hpp"
#include "store/files.hpp"
#include "store/secrets.hpp"

namespace vesk::agent {

// Whether this platform has a Bambu Connect application (it is made for Windows and macOS).
#if defined(_WIN32) || defined(__APPLE__)
inline constexpr bool kBambuConnectForThisOs = true;
#else
inline constexpr bool kBambuConnectForThisOs = false;
#endif

struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

struct StorePaths {
  std::string server_key;
  std::filesystem::path config_dir;  // config.json, secrets.json
  std::filesystem::path cache_dir;   // jobs/
};

struct KnownPrinter {
  adapters::AdapterStatus status;
  api::PrinterConfig config;
  std::optional<std::chrono::steady_clock::time_point> last_unreachable_notice;
  rt::CancellationToken check_token;
  bool was_reachable = false;
};

struct DetectedEnvironment {
  bool bambu_connect = false;
  std::vector<launcher::FoundSlicer> slicers;  // in Slicer order
  bool operator==(const DetectedEnvironment&) const = default;
};

struct ScanSources;  // scan.hpp
struct PendingLink;  // construct.hpp

// Where detect_environment looks; the real registry and environment unless a test says otherwise.
struct EnvironmentSources {
  std::shared_ptr<const platform::RegistryView> registry;
  platform::EnvGet env;
};

// What publish_status keeps from one call to the next, guarded by `status` (which it holds
// throughout): each printer's sort key, so ICU lower-cases a name only when it is new or
// changed; the ids in name order, sorted again only when printers come, go or are renamed; and
// the last snapshot built, updated in place so an unchanged state is compared, not rebuilt.
struct PublishMemo {
  struct SortKey {
    std::string name;
    std::string lowered;
  };
  std::unordered_map<std::string, SortKey> keys;  // by printer id
  std::vector<std::string> order;                 // printer ids in snapshot order
  std::optional<StateSnapshot> last;
};

struct AgentShared {
  // Fixed after construction.
  std::string server;
  std::string version;
  std::string device_name;
  StorePaths paths;
  std::chrono::milliseconds discovery_time{6000};
  std::shared_ptr<const launcher::Opener> opener;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<store::SecretStore> secrets;
  std::shared_ptr<http::Client> http;  // the printer client
  std::shared_ptr<const adapters::AdapterFactory> adapters;
  rt::WatchSender<StateSnapshot> state_tx{StateSnapshot{}};
  rt::BroadcastSender<Notice> notices{32};
  rt::CancellationToken shutdown_token;
  // Set when the saved link couldn't be read at construction; start_agent then reads it again.
  std::shared_ptr<PendingLink> pending_link;
  // This engine's hold on its config folder, until it stops.
  rt::Locked<std::optional<store::FileLock>> folder_lock;

  // Mutable, each behind its own lock.
  rt::Locked<store::Config> config;
  rt::Locked<AgentStatus> status;
  rt::Notify report_wake;
  rt::Locked<std::vector<runner::JobReport>> job_reports VESK_ACQUIRED_AFTER(owed_written);
  // The reports of the cycle under way: out of `job_reports`, not yet acknowledged.
  rt::Locked<std::vector<runner::JobReport>> reports_in_flight VESK_ACQUIRED_AFTER(job_reports);
  // What job-reports.json holds now (none: not written in this run).
  rt::Locked<std::optional<std::string>> owed_written;
  rt::Locked<std::optional<std::vector<api::DiscoveredPrinter>>> last_scan VESK_ACQUIRED_AFTER(job_reports);
  rt::Locked<std::unordered_map<std::string, KnownPrinter>> known_printers VESK_ACQUIRED_AFTER(status);
  rt::Locked<std::unordered_map<std::string, rt::CancellationToken>> running_jobs VESK_ACQUIRED_AFTER(status);
  // Claimed jobs waiting for a runner, and the runners at work (taken alone).
  rt::Locked<JobQueue> job_queue;
  rt::Locked<std::unordered_set<std::string>> finished_jobs VESK_ACQUIRED_AFTER(running_jobs);
  // Taken last, inside the lock of what a task adds.
  rt::Locked<std::optional<rt::CancellationToken>> session_token VESK_ACQUIRED_AFTER(running_jobs, finished_jobs,
                                                                                     known_printers, job_reports,
                                                                                     config, status, last_scan);
  rt::Locked<std::optional<rt::CancellationToken>> pairing_token VESK_ACQUIRED_AFTER(status);
  std::atomic<std::uint64_t> report_interval{60};  // seconds
  rt::Locked<DetectedEnvironment> environment VESK_ACQUIRED_AFTER(status);
  // When the service's printer list was first read in this run (the resume's give-up counts
  // from it).
  rt::Locked<std::optional<std::chrono::steady_clock::time_point>> printers_listed_at;
  // Counts changes of the known printers and arrivals of the printer list; the resume of a
  // watched print waits on it for its printer.
  rt::WatchSender<std::uint64_t> printers_changed{0};
  PublishMemo publish_memo VESK_GUARDED_BY(status);  // publish_status's own

  // Delays and limits, and the clock; tests shorten and move them.
  rt::Timings timings{};
  std::shared_ptr<const rt::Clock> clock;  // null: the system clock
  EnvironmentSources environment_sources;
  // Where printer scans look; null: the real network. Tests never scan the machine's own network.
  std::shared_ptr<const ScanSources> scan_sources;

  const rt::Clock& now_clock() const { return clock ? *clock : rt::system_clock(); }

  // States the lock order above for the Debug check; set up before the object is shared.
  struct OrderedLocks {
    explicit OrderedLocks(AgentShared& agent);
  };
  OrderedLocks ordered_locks{*this};
};

// Whether work started under `session` may add a claim, a printer or a scan result: the
// session is the one in the slot and has not ended. Takes `session_token`; the caller holds
// the lock of what it adds, so an unlink or a stop either comes after the addition (and sweeps
// it) or is seen here.
bool session_is_live(AgentShared& agent, const rt::CancellationToken& session);
// Whether work started under `session` may still add a job report or a watched print: the
// session has not ended, or a stop ended it (its slot keeps it), so what it adds is kept for the
// next start. A session that an unlink or a newer session ended adds nothing. Same locking.
bool session_keeps(AgentShared& agent, const rt::CancellationToken& session);

// Brings the snapshot up to date and sends it when it differs from the current one. While a
// StatusBatch is open on this thread, it only notes that a publish is due.
void publish_status(AgentShared& agent)
    VESK_EXCLUDES(agent.status, agent.known_printers, agent.environment, agent.running_jobs);

// Holds this thread's publishes until the batch ends, then publishes once if any was asked
// for: a burst of changes (a whole printer list) costs one snapshot, not one per change.
class StatusBatch {
 public:
  explicit StatusBatch(AgentShared& agent);
  StatusBatch(const StatusBatch&) = delete;
  StatusBatch& operator=(const StatusBatch&) = delete;
  ~StatusBatch();

 private:
  AgentShared& agent_;
  AgentShared* outer_;
  bool outer_due_;
};

PrinterStatus printer_status_of(const std::string& id, const KnownPrinter& printer);

void set_connection_state(AgentShared& agent, api::ConnectionState state) VESK_EXCLUDES(agent.status);

// Finds Bambu Connect and the slicers; publishes and wakes the report loop only on a change.
void detect_environment(AgentShared& agent) VESK_EXCLUDES(agent.environment);

// Applies `change` to the settings and saves config.json under the settings lock. A failed
// save is logged; the change stays in memory.
void update_settings(AgentShared& agent, const std::function<void(store::Config&)>& change) VESK_EXCLUDES(agent.config);

// startAtLogin as stored: nullopt when never set.
std::optional<bool> start_at_login_setting(AgentShared& agent) VESK_EXCLUDES(agent.config);

}  // namespace vesk::agent
