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

std::shared_ptr<store::SecretStore> choose_secret_store(
    const platform::EnvGet& env, const fs::path& config_dir,
    const std::function<std::shared_ptr<store::SecretStore>()>& make_keychain, const rt::Timings& timings) {
  const auto choice = env("QUILLFORGE_VESK_SECRETS");
  const auto file_path = config_dir / "secrets.json";
  auto credential_store = [&]() -> std::shared_ptr<store::SecretStore> {
    if (make_keychain) return make_keychain();
    return std::make_shared<store::KeychainStore>(timings.keychain_call);
  };
  if (choice && *choice == "keychain") return with_file_secrets_moved(credential_store(), file_path);
  if (choice && *choice == "file") return std::make_shared<store::FileStore>(file_path);
  auto keychain = credential_store();
  // Reading (never writing) one entry tells whether the credential store can be used.
  if (auto probe = keychain->get(store::kProbeKey); !probe) {
    log::get(log::kStore)->warn("no keychain ({}), keeping secrets in a private file", probe.error());
    return std::make_shared<store::FileStore>(file_path);
  }
  return with_file_secrets_moved(std::move(keychain), file_path);
}

}  // namespace

std::expected<std::shared_ptr<AgentShared>, std::string> new_agent(AgentOptions options) {
  const auto env = options.env ? options.env : platform::process_env();

  auto url = http::Url::parse(options.server);
  if (!url)
    return std::unexpected(api::ApiError::unexpected(fmt::format("{}: {}", options.server, url.error())).text());
  if (!url->is_web()) {
    // Every exchange would fail: the service speaks http and https only.
    return std::unexpected(
        api::ApiError::unexpected(fmt::format("{}: unsupported scheme {}", options.server, url->scheme())).text());
  }
  auto api = std::make_shared<api::ApiClient>(*url, options.version, api::ApiLimits::from(options.timings));

  StorePaths paths;
  paths.server_key = server_key(*url);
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

  auto secrets =
      options.secrets ? options.secrets : choose_secret_store(env, paths.config_dir, options.keychain, options.timings);
  auto config = store::load_config(paths.config_dir);

  std::optional<std::string> token;
  if (auto saved = secrets->get(store::token_key(paths.server_key)); saved && *saved) token = **saved;
  const bool linked = token.has_value() && config.account.has_value();
  api->set_token(linked ? token : std::nullopt);

  const auto printer_timings = adapters::PrinterTimings::from(options.timings);
  auto http = adapters::make_printer_http_client(printer_timings);

  auto agent = std::make_shared<AgentShared>();
  agent->server = options.server;
  agent->version = options.version;
  agent->device_name = options.device_name;
  agent->discovery_time = options.discovery_time;
  agent->opener = options.opener;
  agent->api = std::move(api);
  agent->secrets = std::move(secrets);
  agent->http = http;
  agent->adapters = std::make_shared<adapters::DefaultAdapterFactory>(paths.cache_dir / "jobs", http, options.opener,
                                                                      printer_timings);
  agent->paths = std::move(paths);
  agent->timings = options.timings;
  agent->clock = options.clock;
  agent->environment_sources = options.environment_sources;
  agent->report_interval = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(options.timings.report_interval_start).count());

  StateSnapshot first;
  first.server = agent->server;
  first.device_name = agent->device_name;
  first.bambu_connect_for_this_os = kBambuConnectForThisOs;
  agent->state_tx.send(std::move(first));
  {
    auto status = agent->status.lock();
    if (linked) {
      status->link = api::LinkState::linked;
      status->account = config.account->name;
    }
  }
  *agent->config.lock() = std::move(config);
  if (linked) {
    // What the service wasn't told before the last stop goes out first; a job whose end is
    // among it is not taken up again.
    auto owed = load_owed_reports(agent->paths.config_dir);
    {
      auto finished = agent->finished_jobs.lock();
      for (const auto& r : owed)
        if (is_terminal(r.status)) finished->insert(r.id);
    }
    *agent->job_reports.lock() = std::move(owed);
  } else {
    save_owed_reports(*agent);  // reports of a link that is gone are not sent under the next
  }

  detect_environment(*agent);
  publish_status(*agent);
  return agent;
}

}  // namespace vesk::agent
