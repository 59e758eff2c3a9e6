#pragma once
// The secret store: the service token and the printers' credentials, never in config.json.
// One interface with two backends: "keychain" (the platform's credential store: the Secret
// Service through libsecret on Linux, the Windows credential store on Windows) and "file"
// (secrets.json in the config folder, owner-only).
//
// Every operation is synchronous and may be called from any thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::store {

// Errors are display texts.
using SecretError = std::string;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret of `key`; none when there is none.
  virtual std::expected<std::optional<std::string>, SecretError> get(std::string_view key) = 0;
  // Creates or replaces the secret.
  virtual std::expected<void, SecretError> set(std::string_view key, std::string_view value) = 0;
  // Deletes the secret; a key without a secret succeeds.
  virtual std::expected<void, SecretError> remove(std::string_view key) = 0;
  // "keychain" or "file".
  virtual std::string_view name() const = 0;
};

// The credential store's service under which every entry is kept.
inline constexpr std::string_view kSecretService = "Quillforge Vesk";
// The entry that is only ever read, to test whether the credential store answers.
inline constexpr std::string_view kProbeKey = "probe";

// The credential store's two error forms: no store could be reached, or it failed.
std::string secure_storage_unreachable(std::string_view detail);  // "Couldn't access platform secure storage: {}"
std::string secure_storage_failure(std::string_view detail);      // "Platform secure storage failure: {}"

// The keys the program uses.
std::string token_key(std::string_view server_key);                                 // "{server_key}/token"
std::string printer_key(std::string_view server_key, std::string_view printer_id);  // "{server_key}/printer/{id}"

// Each secret an entry of the platform's credential store (service kSecretService, user name
// the key, label "{key}.{service}"). No state, nothing cached. The implementation is chosen at
// compile time (keychain_secret_service.cpp here, a *_windows.cpp on Windows). Each call is
// bounded: a store that doesn't answer in time (locked, waiting on a prompt nobody sees) gives
// the unreachable error instead of blocking its caller.
class KeychainStore final : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultBound{30000};
  explicit KeychainStore(std::chrono::milliseconds bound = kDefaultBound) : bound_(bound) {}
  std::expected<std::optional<std::string>, SecretError> get(std::string_view key) override;
  std::expected<void, SecretError> set(std::string_view key, std::string_view value) override;
  std::expected<void, SecretError> remove(std::string_view key) override;
  std::string_view name() const override { return "keychain"; }
  std::chrono::milliseconds bound() const { return bound_; }

 private:
  std::chrono::milliseconds bound_;
};

// All secrets in one JSON object in a private file: keys in ascending byte order, two-space
// indentation, "{}" when empty. Every operation re-reads and rewrites the whole file under
// the store's mutex, so concurrent calls never lose each other's changes.
//
// Only a missing file counts as empty. A damaged file (cut short, junk, a value that isn't a
// text, a folder in its place) is met like a damaged config.json: one warning naming it and what
// was lost, the file kept aside as "<file>.bad", and the secrets that could still be read
// written back and used. Any other read failure (a symbolic link in its place, no access) fails
// the operation and writes nothing: the store can't be read, which is not "no secret". Every
// change holds "<file>.lock", so processes sharing the folder never lose each other's changes;
// each write goes through a temporary file of its own ("<stem>.tmp-<pid>-<n>"). The file and its
// temporary files are created 0600 and never through a symbolic link.
class FileStore final : public SecretStore {
 public:
  explicit FileStore(std::filesystem::path file) : file_(std::move(file)) {}
  std::expected<std::optional<std::string>, SecretError> get(std::string_view key) override;
  std::expected<void, SecretError> set(std::string_view key, std::string_view value) override;
  std::expected<void, SecretError> remove(std::string_view key) override;
  std::string_view name() const override { return "file"; }
  const std::filesystem::path& path() const { return file_; }
  // Every secret held, by key.
  std::expected<std::map<std::string, std::string, std::less<>>, SecretError> entries();

 private:
  using SecretMap = std::map<std::string, std::string, std::less<>>;
  // The file's secrets; a damaged file is mended first. Under mutex_.
  std::expected<SecretMap, SecretError> usable_entries();
  // Reads, applies `edit` (true: it changed something) and writes back under the file's lock.
  std::expected<void, SecretError> change(const std::function<bool(SecretMap&)>& edit);

  std::filesystem::path file_;
  std::mutex mutex_;
};

// A store whose backend can be replaced while tasks use it: the private file the program fell
// back to while the keychain didn't answer, replaced by the keychain once it does.
class SwitchableStore final : public SecretStore {
 public:
  explicit SwitchableStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
  void replace(std::shared_ptr<SecretStore> inner);
  std::expected<std::optional<std::string>, SecretError> get(std::string_view key) override;
  std::expected<void, SecretError> set(std::string_view key, std::string_view value) override;
  std::expected<void, SecretError> remove(std::string_view key) override;
  std::string_view name() const override;

 private:
  std::shared_ptr<SecretStore> current() const;
  mutable std::mutex mutex_;
  std::shared_ptr<SecretStore> inner_;
};

inline constexpr const char* kSecretsFileName = "secrets.json";

}  // namespace vesk::store
