#pragma once
// Building the agent: store folders named after the service, the secret store chosen, settings
// and token loaded, the linked state decided and the first snapshot published.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/shared.hpp"
#include "http/url.hpp"

namespace vesk::agent {

// The application identifier that names the per-user folders.
inline constexpr std::string_view kAppIdentifier = "app.quillforge.vesk";

struct AgentOptions {
  std::string server;
  std::string version;
  std::string device_name;
  std::chrono::milliseconds discovery_time{6000};
  std::shared_ptr<const launcher::Opener> opener;
  std::shared_ptr<store::SecretStore> secrets;  // used unchanged when present

  // Makes the credential-store backend; null: the system's (tests give a store of their own).
  std::function<std::shared_ptr<store::SecretStore>()> keychain;

  // Where the program looks; the real ones unless a test says otherwise.
  platform::EnvGet env;                                 // null: the process environment
  std::optional<platform::KnownFolders> known_folders;  // nullopt: resolved now
  EnvironmentSources environment_sources;               // for detect_environment
  rt::Timings timings{};
  std::shared_ptr<const rt::Clock> clock;
};

// The name of the service in folder names and secret keys: the parsed URL's host, "-{port}" for
// a port other than the scheme's default, every character other than ASCII letters, digits, '-'
// and '.' turned into '-'; a key of dots alone becomes as many dashes, so it never names the
// store root or a folder above it.
std::string server_key(const http::Url& url);
// The same for a URL text; one that doesn't parse as an absolute URL with a host ("file:///x")
// gives "server".
std::string server_key(std::string_view url);

// The lock file an engine holds on its config folder for its whole run.
inline constexpr const char* kEngineLockFileName = "engine.lock";

// Fails, besides the cases of a bad URL or folder, when another engine already uses the config
// folder: "another Quillforge Vesk is already using {folder}".
std::expected<std::shared_ptr<AgentShared>, std::string> new_agent(AgentOptions options);

// A saved link that couldn't be read at construction: the store gave an error, or the keychain
// didn't answer and the private file it fell back to has no token while config.json names an
// account. Not "no token": the owed job reports stay, the snapshot says why the computer can't be
// used yet, and read_link_again tries again.
struct PendingLink {
  std::string message;  // what the snapshot's pairingError shows meanwhile, with the store's error
  // When the keychain fell back to the file: the store the agent uses, switched to the keychain
  // once it answers, and how to make the keychain.
  std::shared_ptr<store::SwitchableStore> switchable;
  std::function<std::shared_ptr<store::SecretStore>()> make_keychain;
  std::filesystem::path secrets_file;
};

// One more read of the pending link: linked (the token is set and the owed reports adopted), not
// linked (the owed reports of the gone link are dropped), a pairing took over, or it still can't
// be read (nothing changes).
enum class LinkRead { unreadable, linked, not_linked, taken_over };
LinkRead try_reading_link(const std::shared_ptr<AgentShared>& agent, PendingLink& pending);

}  // namespace vesk::agent
