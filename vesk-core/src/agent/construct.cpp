#include "agent/construct.hpp"

#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "adapters/factory.hpp"
#include "adapters/printer_http.hpp"
#include "agent/jobs.hpp"
#include "agent/owed_reports.hpp"
#include "log/log.hpp"
#include "platform/known_folders.hpp"
#include "rt/task.hpp"
#include "text/utf8.hpp"

namespace fs = std::filesystem;

namespace vesk::agent {

std::string server_key(const http::Url& url) {
  // The parsed host: lower case, percent-decoded, IPv4 in dotted decimal, IPv6 compressed in
  // brackets, so every spelling of one server names the same store.
  std::string raw = url.host();
  if (auto port = url.explicit_port()) raw += "-" + std::to_string(*port);
  // One '-' per character, not per byte.
  std::string key;
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (std::isalnum(c) || c == '-' || c == '.') {
      key.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    key.push_back('-');
    char32_t ignored = 0;
    const std::size_t n = text::decode_char(raw, i, ignored);
    i += n == 0 ? 1 : n;
  }
  // "." and ".." (or any run of dots) would name the store root or a folder above it.
  if (key.find_first_not_of('.') == std::string::npos) key.assign(key.size(), '-');
  return key;
}

std::string server_key(std::string_view url) {
  auto parsed = http::Url::parse(url);
  return parsed ? server_key(*parsed) : std::string("server");
}

}  // namespace vesk::agent

// ---------------------------------------------------------------- new_agent

namespace vesk::agent {
namespace {

// Secrets kept in secrets.json while the keychain couldn't be used move into it once it can:
// the store is chosen afresh at each start, and a token left in the file would otherwise make a
// linked computer look unlinked. The file's value is the newer one. The move is all or nothing:
// when the keychain refuses one secret, the copies it took are taken back and the file, still
// whole, stays in use, so no secret ends up where the program doesn't look (nor lingers in the
// keychain after the file's copy is deleted).
std::shared_ptr<store::SecretStore> with_file_secrets_moved(std::shared_ptr<store::SecretStore> keychain,
                                                            const fs::path& file_path) {
  std::error_code ec;
  if (!fs::exists(file_path, ec)) return keychain;
  auto file = std::make_shared<store::FileStore>(file_path);
  auto entries = file->entries();
  if (!entries) return keychain;  // unreadable: nothing there can be used either way
  std::vector<std::string_view> copied;
  for (const auto& [key, value] : *entries) {
    if (auto moved = keychain->set(key, value); !moved) {
      log::get(log::kStore)
          ->warn("couldn't move secrets into the keychain ({}), keeping them in the private file", moved.error());
      for (const auto copy : copied) (void)keychain->remove(copy);
      return file;
    }
    copied.push_back(key);
  }
  for (const auto& [key, value] : *entries) (void)file->remove(key);
  return keychain;
}

struct ChosenStore {
  std::shared_ptr<store::SecretStore> store;
  // Set when the keychain was tried and didn't answer, so the private file stands in for it.
  std::optional<std::string> keychain_error;
};

ChosenStore choose_secret_store(const platform::EnvGet& env, const fs::path& file_path,
                                const std::function<std::shared_ptr<store::SecretStore>()>& credential_store) {
  const auto choice = env("QUILLFORGE_VESK_SECRETS");
  if (choice && *choice == "keychain") return {with_file_secrets_moved(credential_store(), file_path)};
  if (choice && *choice == "file") return {std::make_shared<store::FileStore>(file_path)};
  auto keychain = credential_store();
  // Reading (never writing) one entry tells whether the credential store can be used.
  if (auto probe = keychain->get(store::kProbeKey); !probe) {
    log::get(log::kStore)->warn("no keychain ({}), keeping secrets in a private file", probe.error());
    return {std::make_shared<store::FileStore>(file_path), probe.error()};
  }
  return {with_file_secrets_moved(std::move(keychain), file_path)};
}

// What the service wasn't told before the last stop goes out first; a job whose end is among it
// is not taken up again.
void adopt_owed_reports(AgentShared& agent) {
  auto read = load_owed_reports_file(agent.paths.config_dir);
  auto& owed = read.reports;
  {
    auto finished = agent.finished_jobs.lock();
    for (const auto& r : owed)
      if (is_terminal(r.status)) finished->insert(r.id);
  }
  {
    auto queued = agent.job_reports.lock();
    upsert_job_reports(owed, *queued);
    *queued = std::move(owed);
  }
  // A damaged file is kept aside now, with what could be read written in its place.
  if (read.problem) save_owed_reports(agent);
}

// The service's address, which must be http or https.
std::expected<http::Url, std::string> parse_server(const std::string& server) {
  auto url = http::Url::parse(server);
  if (!url) return std::unexpected(api::ApiError::unexpected(fmt::format("{}: {}", server, url.error())).text());
  if (!url->is_web()) {
    // Every exchange would fail: the service speaks http and https only.
    return std::unexpected(
        api::ApiError::unexpected(fmt::format("{}: unsupported scheme {}", server, url->scheme())).text());
  }
  return std::move(*url);
}

// The config and cache folders named after the service, made when missing.
std::expected<StorePaths, std::string> make_store_paths(const AgentOptions& options, const platform::EnvGet& env,
                                                        const http::Url& url) {
  StorePaths paths;
  paths.server_key = server_key(url);
  if (auto home = env("QUILLFORGE_VESK_HOME")) {
    paths.config_dir = fs::path(*home) / "config" / paths.server_key;
    paths.cache_dir = fs::path(*home) / "cache" / paths.server_key;
  } else {
    const auto folders = options.known_folders ? *options.known_folders : platform::known_folders();
    if (!folders.roaming_app_data || !folders.local_app_data) return std::unexpected(std::string("no home folder"));
    paths.config_dir = *folders.roaming_app_data / kAppIdentifier / "config" / paths.server_key;
    paths.cache_dir = *folders.local_app_data / kAppIdentifier / "cache" / paths.server_key;
  }
  for (const auto& dir : {paths.config_dir, paths.cache_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return paths;
}

// One engine per config folder: a second one (another session on this home, a build-tree run
// beside the package) would answer the same jobs and write the same files.
std::expected<store::FileLock, std::string> lock_config_folder(const StorePaths& paths) {
  auto folder_lock = store::FileLock::try_acquire(paths.config_dir / kEngineLockFileName);
  if (!folder_lock) return std::unexpected(folder_lock.error());
  if (!*folder_lock) {
    return std::unexpected(fmt::format("another Quillforge Vesk is already using {}", paths.config_dir.string()));
  }
  return std::move(**folder_lock);
}

// The secret store in use, the settings, and what the store holds of the link: the token, or a
// link to read again.
struct SavedLink {
  std::shared_ptr<store::SecretStore> secrets;
  store::Config config;
  std::optional<std::string> token;
  std::shared_ptr<PendingLink> pending;
};

SavedLink read_saved_link(const AgentOptions& options, const platform::EnvGet& env, const StorePaths& paths) {
  const auto secrets_file = paths.config_dir / store::kSecretsFileName;
  auto make_keychain = [keychain = options.keychain,
                        bound = options.timings.keychain_call]() -> std::shared_ptr<store::SecretStore> {
    if (keychain) return keychain();
    return std::make_shared<store::KeychainStore>(bound);
  };
  ChosenStore chosen{options.secrets};
  if (!chosen.store) chosen = choose_secret_store(env, secrets_file, make_keychain);
  SavedLink link{chosen.store, store::load_config(paths.config_dir), std::nullopt, nullptr};
  const auto& config = link.config;

  // A store that can't be read is not "no token": the link may well be there.
  std::optional<std::string> unreadable;
  if (auto saved = link.secrets->get(store::token_key(paths.server_key)); !saved) {
    unreadable = saved.error();
  } else if (*saved) {
    link.token = **saved;
  } else if (chosen.keychain_error) {
    unreadable = *chosen.keychain_error;  // the token may be in the keychain that didn't answer
  }
  if (unreadable && config.account) {
    link.pending = std::make_shared<PendingLink>();
    link.pending->message = fmt::format("This computer's link can't be read yet ({}). Trying again.", *unreadable);
    if (chosen.keychain_error) {
      link.pending->switchable = std::make_shared<store::SwitchableStore>(link.secrets);
      link.pending->make_keychain = make_keychain;
      link.pending->secrets_file = secrets_file;
      link.secrets = link.pending->switchable;
    }
    log::get(log::kStore)->warn("couldn't read the saved link ({}); trying again", *unreadable);
  }
  return link;
}

// The agent object with its parts, before anything is published.
std::shared_ptr<AgentShared> assemble_agent(AgentOptions options, std::shared_ptr<api::ApiClient> api, SavedLink link,
                                            StorePaths paths, store::FileLock folder_lock) {
  const auto printer_timings = adapters::PrinterTimings::from(options.timings);
  auto http = adapters::make_printer_http_client(printer_timings);

  auto agent = std::make_shared<AgentShared>();
  agent->server = std::move(options.server);
  agent->version = std::move(options.version);
  agent->device_name = std::move(options.device_name);
  agent->discovery_time = options.discovery_time;
  agent->opener = std::move(options.opener);
  agent->api = std::move(api);
  agent->secrets = std::move(link.secrets);
  agent->http = http;
  agent->adapters =
      std::make_shared<adapters::DefaultAdapterFactory>(paths.cache_dir / "jobs", http, agent->opener, printer_timings);
  agent->paths = std::move(paths);
  *agent->folder_lock.lock() = std::move(folder_lock);
  agent->pending_link = std::move(link.pending);
  agent->timings = options.timings;
  agent->clock = std::move(options.clock);
  agent->environment_sources = std::move(options.environment_sources);
  agent->report_interval = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(options.timings.report_interval_start).count());
  return agent;
}

// The first snapshot, the linked state, the settings and the owed reports, as read at start.
void publish_first_state(AgentShared& agent, bool linked, store::Config config) {
  StateSnapshot first;
  first.server = agent.server;
  first.device_name = agent.device_name;
  first.bambu_connect_for_this_os = kBambuConnectForThisOs;
  agent.state_tx.send(std::move(first));
  const auto& pending = agent.pending_link;
  {
    auto status = agent.status.lock();
    if (linked) {
      status->link = api::LinkState::linked;
      status->account = config.account->name;
    }
    if (pending) status->pairing_error = pending->message;
  }
  *agent.config.lock() = std::move(config);
  if (linked) {
    adopt_owed_reports(agent);
  } else if (!pending) {
    save_owed_reports(agent);  // reports of a link that is gone are not sent under the next
  }
  // While the link can't be read, job-reports.json stays as it is.
}

}  // namespace

std::expected<std::shared_ptr<AgentShared>, std::string> new_agent(AgentOptions options) {
  const auto env = options.env ? options.env : platform::process_env();

  auto url = parse_server(options.server);
  if (!url) return std::unexpected(std::move(url.error()));
  auto api = std::make_shared<api::ApiClient>(*url, options.version, api::ApiLimits::from(options.timings));

  auto paths = make_store_paths(options, env, *url);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto folder_lock = lock_config_folder(*paths);
  if (!folder_lock) return std::unexpected(std::move(folder_lock.error()));

  auto link = read_saved_link(options, env, *paths);
  const bool linked = !link.pending && link.token.has_value() && link.config.account.has_value();
  api->set_token(linked ? link.token : std::nullopt);
  auto config = std::move(link.config);

  auto agent =
      assemble_agent(std::move(options), std::move(api), std::move(link), std::move(*paths), std::move(*folder_lock));
  publish_first_state(*agent, linked, std::move(config));
  detect_environment(*agent);
  publish_status(*agent);
  return agent;
}

LinkRead try_reading_link(const std::shared_ptr<AgentShared>& agent, PendingLink& pending) {
  if (pending.switchable) {
    auto keychain = pending.make_keychain();
    if (auto probe = keychain->get(store::kProbeKey); !probe) {
      log::get(log::kStore)->debug("the keychain still doesn't answer ({})", probe.error());
      return LinkRead::unreadable;
    }
    pending.switchable->replace(with_file_secrets_moved(std::move(keychain), pending.secrets_file));
    pending.switchable = nullptr;
  }
  auto saved = agent->secrets->get(store::token_key(agent->paths.server_key));
  if (!saved) {
    log::get(log::kStore)->debug("the saved link still can't be read ({})", saved.error());
    return LinkRead::unreadable;
  }
  const auto account = agent->config.lock()->account;
  const bool linked = saved->has_value() && account.has_value();
  {
    auto status = agent->status.lock();
    // A pairing started meanwhile decides the link now.
    if (status->link != api::LinkState::unlinked) return LinkRead::taken_over;
    if (status->pairing_error == pending.message) status->pairing_error.reset();
    if (linked) {
      status->link = api::LinkState::linked;
      status->account = account->name;
    }
  }
  if (linked) {
    agent->api->set_token(std::move(*saved));
    adopt_owed_reports(*agent);
  } else {
    save_owed_reports(*agent);  // now known: no link, so its reports are not sent under the next
  }
  publish_status(*agent);
  return linked ? LinkRead::linked : LinkRead::not_linked;
}

}  // namespace vesk::agent
