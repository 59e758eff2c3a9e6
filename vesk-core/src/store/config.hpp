#pragma once
// The settings file, config.json in the config folder: the linked account and agent id,
// whether start at login was ever set, and the prints being watched. Read once at start;
// rewritten whole on every change.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"

namespace vesk::store {

struct WatchedJob {
  std::string job_id;               // jobId
  std::string printer_id;           // printerId
  std::string file_name;            // fileName
  std::uint64_t started_at_unix{};  // startedAtUnix
  bool operator==(const WatchedJob&) const = default;
};

struct Config {
  std::optional<std::string> agent_id;   // agentId
  std::optional<api::Account> account;   // account
  std::optional<bool> start_at_login;    // startAtLogin: absent = never set, distinct from false
  std::vector<WatchedJob> watched_jobs;  // watchedJobs
  bool operator==(const Config&) const = default;
};

inline constexpr const char* kConfigFileName = "config.json";

// Reads config.json in `config_dir`. Never fails: a missing file gives the defaults silently;
// a file that exists but can't be read or isn't a valid settings record also gives the
// defaults, with one warning (the file itself is kept aside at the next save).
Config load_config(const std::filesystem::path& config_dir);

// The saved form: indented by two spaces, all four keys in order, absent values as null.
std::string config_to_text(const Config& config);

// Writes the whole record to `target` through a temporary file of its own ("<target
// stem>.json.tmp-<pid>-<n>"), holding "<target>.lock" meanwhile. An existing target that can't
// be read or parsed is first kept aside as "<target>.bad". The error is the operating system's
// text.
std::expected<void, std::string> save_config(const Config& config, const std::filesystem::path& target);

}  // namespace vesk::store

namespace vesk::json {

template <>
struct Record<store::WatchedJob> {
  using T = store::WatchedJob;
  static constexpr std::string_view name = "WatchedJob";
  static constexpr auto fields =
      std::make_tuple(req("jobId", &T::job_id), req("printerId", &T::printer_id), req("fileName", &T::file_name),
                      req("startedAtUnix", &T::started_at_unix));
};

template <>
struct Record<store::Config> {
  using T = store::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields =
      std::make_tuple(opt("agentId", &T::agent_id), opt("account", &T::account),
                      opt("startAtLogin", &T::start_at_login), opt("watchedJobs", &T::watched_jobs));
};

}  // namespace vesk::json
