/*
 * Keeps secrets in one JSON file, and builds the key names and storage error texts. Each FileStore
 * operation takes the mutex and loads the whole file into a sorted map; set and remove then write
 * the changed map back in full. Nothing is cached between calls, so a change made to the file
 * elsewhere is seen by the next one.
 */
#include "store/secrets.hpp"

#include <map>

#include <fmt/format.h>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "store/files.hpp"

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
  bool corrupt = false;  // the file exists but is not an object of texts
};

// An error means the file couldn't be read. Unusable content is a success with `corrupt` set and
// an empty map, which leaves the caller to decide what happens to the file.
std::expected<Loaded, SecretError> load_secrets(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path, /*follow_links=*/false);
  if (!bytes) return std::unexpected(bytes.error());
  Loaded out;
  if (!*bytes) return out;
  auto value = json::parse(**bytes);
  if (!value || !value->is_object()) {
    out.corrupt = true;
    return out;
  }
  for (const auto& m : *value->object()) {
    auto text = m.value.as_string();
    if (!text) {
      out.corrupt = true;
      // One value that isn't text spoils the whole file: entries already read are dropped too, so
      // callers don't get a partial map.
      out.map.clear();
      return out;
    }
    out.map.insert_or_assign(m.key, std::string(*text));  // a repeated key: the later one wins
  }
  return out;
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

std::expected<void, SecretError> save_secrets(const std::filesystem::path& path, const SecretMap& map,
                                              bool keep_old_aside) {
  if (keep_old_aside) {
    // If the old file can't be moved aside, nothing is written and it stays where it is.
    if (auto kept = keep_aside(path); !kept) return kept;
  }
  auto temp = path;
  // Replaces the extension instead of adding one: secrets.json is written through secrets.tmp.
  temp.replace_extension("tmp");
  return write_file_atomically(path, temp, secrets_to_text(map), /*private_file=*/true);
}

}  // namespace

std::expected<std::optional<std::string>, SecretError> FileStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto loaded = load_secrets(file_);
  if (!loaded) return std::unexpected(loaded.error());
  auto it = loaded->map.find(key);
  // A corrupt file gave an empty map, so its keys are reported as absent, not as an error.
  if (it == loaded->map.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

std::expected<std::map<std::string, std::string, std::less<>>, SecretError> FileStore::entries() {
  std::lock_guard lock(mutex_);
  auto loaded = load_secrets(file_);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->map);
}

std::expected<void, SecretError> FileStore::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  auto loaded = load_secrets(file_);
  if (!loaded) return std::unexpected(loaded.error());
  loaded->map.insert_or_assign(std::string(key), std::string(value));
  // After a corrupt file the map holds just the new entry, and the old content moves aside.
  return save_secrets(file_, loaded->map, loaded->corrupt);
}

std::expected<void, SecretError> FileStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto loaded = load_secrets(file_);
  if (!loaded) return std::unexpected(loaded.error());
  auto it = loaded->map.find(key);
  // A missing or corrupt file ends here too, so remove neither creates nor rewrites it.
  if (it == loaded->map.end()) return {};
  loaded->map.erase(it);
  // The key was found, so the file can't have been corrupt and nothing needs keeping aside.
  return save_secrets(file_, loaded->map, false);
}

}  // namespace vesk::store
