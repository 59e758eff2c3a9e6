#include "store/secrets.hpp"

#include <map>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "store/files.hpp"
#include "store/salvage.hpp"

namespace vesk::store {

std::string secure_storage_unreachable(std::string_view detail) {
  return fmt::format("Couldn't access platform secure storage: {}", detail);
}

std::string secure_storage_failure(std::string_view detail) {
  return fmt::format("Platform secure storage failure: {}", detail);
}

std::string token_key(std::string_view server_key) { return fmt::format("{}/token", server_key); }

std::string printer_key(std::string_view server_key, std::string_view printer_id) {
  return fmt::format("{}/printer/{}", server_key, printer_id);
}

namespace {

using SecretMap = std::map<std::string, std::string, std::less<>>;

struct Loaded {
  SecretMap map;
  std::optional<std::string> problem;  // the file exists but isn't an object of texts
};

// The secrets a file still holds: every member whose value is a text, up to where the file
// breaks off; a repeated key: the later one wins.
Loaded secrets_from_text(std::string_view text) {
  auto salvaged = salvage_object(text);
  Loaded out;
  out.problem = std::move(salvaged.fault);
  for (auto& m : salvaged.members) {
    auto value = m.value.as_string();
    if (!value) {
      if (!out.problem) out.problem = fmt::format("the value of {:?} isn't a text", m.key);
      continue;
    }
    out.map.insert_or_assign(std::move(m.key), std::string(*value));
  }
  return out;
}

std::optional<std::string> secrets_problem(std::string_view text) { return secrets_from_text(text).problem; }

std::expected<Loaded, SecretError> load_secrets(const std::filesystem::path& path) {
  auto read = read_state_file(path, /*follow_links=*/false);
  if (!read) return std::unexpected(read.error());
  if (read->folder_problem) return Loaded{{}, read->folder_problem};
  if (!read->text) return Loaded{};
  return secrets_from_text(*read->text);
}

std::string secrets_to_text(const SecretMap& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : map) {
    // The separator goes before every entry but the first, so no comma follows the last one.
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    json::write_string(out, key);
    out += ": ";
    json::write_string(out, value);
  }
  out += "\n}";
  return out;
}

std::string lost_text(std::size_t kept) {
  if (kept == 0) return "no secret in it could be read";
  return fmt::format("the {} secret{} that could be read {} kept, anything else in it is lost", kept,
                     kept == 1 ? "" : "s", kept == 1 ? "is" : "are");
}

std::expected<void, SecretError> save_secrets(const std::filesystem::path& path, const SecretMap& map,
                                              const FileLock& held) {
  auto temp = path;
  temp.replace_extension("tmp");
  return save_state_file(path, temp, secrets_to_text(map), /*private_file=*/true, secrets_problem, held);
}

}  // namespace

std::expected<SecretMap, SecretError> FileStore::usable_entries() {
  auto loaded = load_secrets(file_);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->problem) return std::move(loaded->map);
  // Damaged: said once, kept aside, and what could be read written back, under the file's lock
  // (another process may have mended it meanwhile).
  auto lock = FileLock::acquire(lock_path_for(file_));
  if (!lock) return std::move(loaded->map);
  loaded = load_secrets(file_);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->problem) return std::move(loaded->map);
  warn_damaged(file_, *loaded->problem, lost_text(loaded->map.size()));
  (void)save_secrets(file_, loaded->map, *lock);  // a failure is met again at the next use
  return std::move(loaded->map);
}

std::expected<std::optional<std::string>, SecretError> FileStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto map = usable_entries();
  if (!map) return std::unexpected(map.error());
  auto it = map->find(key);
  if (it == map->end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

std::expected<std::map<std::string, std::string, std::less<>>, SecretError> FileStore::entries() {
  std::lock_guard lock(mutex_);
  return usable_entries();
}

std::expected<void, SecretError> FileStore::change(const std::function<bool(SecretMap&)>& edit) {
  std::lock_guard lock(mutex_);
  // Read, change and write under the file's lock, so a second process's change isn't lost.
  auto file_lock = FileLock::acquire(lock_path_for(file_));
  if (!file_lock) return std::unexpected(file_lock.error());
  auto loaded = load_secrets(file_);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->problem) warn_damaged(file_, *loaded->problem, lost_text(loaded->map.size()));
  const bool changed = edit(loaded->map);
  if (!changed && !loaded->problem) return {};
  return save_secrets(file_, loaded->map, *file_lock);
}

std::expected<void, SecretError> FileStore::set(std::string_view key, std::string_view value) {
  return change([&](SecretMap& map) {
    map.insert_or_assign(std::string(key), std::string(value));
    return true;
  });
}

std::expected<void, SecretError> FileStore::remove(std::string_view key) {
  return change([&](SecretMap& map) {
    auto it = map.find(key);
    if (it == map.end()) return false;
    map.erase(it);
    return true;
  });
}

void SwitchableStore::replace(std::shared_ptr<SecretStore> inner) {
  std::lock_guard lock(mutex_);
  inner_ = std::move(inner);
}

std::shared_ptr<SecretStore> SwitchableStore::current() const {
  std::lock_guard lock(mutex_);
  return inner_;
}

// Each call goes to the backend of the moment, outside the lock: a keychain call may wait.
std::expected<std::optional<std::string>, SecretError> SwitchableStore::get(std::string_view key) {
  return current()->get(key);
}

std::expected<void, SecretError> SwitchableStore::set(std::string_view key, std::string_view value) {
  return current()->set(key, value);
}

std::expected<void, SecretError> SwitchableStore::remove(std::string_view key) { return current()->remove(key); }

std::string_view SwitchableStore::name() const { return current()->name(); }

}  // namespace vesk::store
