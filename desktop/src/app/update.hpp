#pragma once
// Self-update: versions and their order, the signed manifest, minisign (Ed25519) signatures,
// and the updater that checks, downloads (verified) and installs.
//
// Manifest (JSON): {"version": "0.1.3", "notes": "...", "pub_date": "...",
//   "platforms": {"linux-x86_64": {"url": "https://.../quillforge-vesk_0.1.3_amd64.deb",
//   "signature": "<base64 of a minisign signature file>"}}}
// The public key setting is the base64 text of a minisign public-key file. The signature's
// trusted comment names the version and the package file ("timestamp:… file:… version:…",
// fields apart by white space), so a manifest can't offer a signed file as another version.

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "linux/deb_installer.hpp"
#include "rt/cancel.hpp"

namespace vesk::desktop {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers
  std::string build;

  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// Semantic Versioning 2.0.0 precedence, then the build metadata as the last tie-break.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// The manifest key of the platform this program was built for.
std::string_view update_target();

struct UpdateRecord {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  std::optional<std::string> notes;
  bool operator==(const UpdateRecord&) const = default;
};

// The update the manifest offers for `target` when its version is higher than `running`.
std::expected<std::optional<UpdateRecord>, std::string> parse_manifest(std::string_view text, std::string_view target,
                                                                       const SemVer& running);

// Checks `data` against a minisign signature file (base64 of it) with the public key (base64 of
// a minisign public-key file), trusted comment included; gives the trusted comment.
std::expected<std::string, std::string> verify_minisign(std::string_view public_key_b64, std::string_view signature_b64,
                                                        std::string_view data);

// The package file name that a verified trusted comment signs for `offered_version`; an error
// when the comment names another version, no version, or no usable file name.
std::expected<std::string, std::string> signed_package_name(std::string_view trusted_comment,
                                                            std::string_view offered_version);

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // base64 of a minisign public-key file
};

class Updater {
 public:
  // Fails for a key that doesn't read, no endpoint, an endpoint that isn't https (plain http is
  // accepted only on a loopback host) or a running version that isn't one. `installer` null:
  // the system's package manager with its standard command.
  static std::expected<Updater, std::string> build(const UpdaterSettings& settings, std::string_view running_version,
                                                   std::shared_ptr<const http::Client> client = nullptr,
                                                   std::shared_ptr<const PackageInstaller> installer = nullptr);

  // The offered update when the first endpoint that answers offers a higher version.
  std::expected<std::optional<UpdateRecord>, std::string> check(const rt::CancellationToken& token = {}) const;
  // The whole file, returned only once its signature verifies and signs the offered version.
  std::expected<std::string, std::string> download(const UpdateRecord& update,
                                                   const rt::CancellationToken& token = {}) const;
  // Verifies once more, then hands the package to the installer and waits for it. Success
  // means the installer ended well; the caller then starts the installed program in its place.
  std::expected<void, std::string> install(const UpdateRecord& update, const std::string& bytes) const;

 private:
  std::expected<std::string, std::string> verified_package_name(const UpdateRecord& update,
                                                                std::string_view bytes) const;

  UpdaterSettings settings_;
  SemVer running_;
  std::shared_ptr<const http::Client> client_;
  std::shared_ptr<const PackageInstaller> installer_;
};

// Whether `url` may be fetched by the updater: https, or http on a loopback host.
bool updater_url_allowed(std::string_view url);

inline constexpr std::size_t kMaxManifestBytes = 1u << 20;
inline constexpr std::size_t kMaxUpdateBytes = 512u << 20;

}  // namespace vesk::desktop
