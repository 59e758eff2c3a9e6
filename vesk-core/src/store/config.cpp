#include "store/config.hpp"

#include "log/log.hpp"
#include "store/files.hpp"

namespace vesk::store {

namespace {

std::optional<std::string> config_problem(std::string_view text) {
  auto parsed = json::from_json<Config>(text);
  if (!parsed) return parsed.error().text();
  return std::nullopt;
}

constexpr std::string_view kDefaultsUsed = "using the default settings";

}  // namespace

Config load_config(const std::filesystem::path& config_dir) {
  const auto path = config_dir / kConfigFileName;
  auto read = read_state_file(path);
  if (!read) {
    warn_damaged(path, read.error(), kDefaultsUsed);
    return Config{};
  }
  if (read->folder_problem) {
    warn_damaged(path, *read->folder_problem, kDefaultsUsed);
    return Config{};
  }
  if (!read->text) return Config{};
  auto parsed = json::from_json<Config>(*read->text);
  if (!parsed) {
    warn_damaged(path, parsed.error().text(), kDefaultsUsed);
    return Config{};
  }
  return std::move(*parsed);
}

std::string config_to_text(const Config& c) { return json::to_json(c, json::Absent::null, json::Layout{.step = 2}); }

std::expected<void, std::string> save_config(const Config& config, const std::filesystem::path& target) {
  // Another process on this folder takes its turn; settings we could not load must not vanish
  // under the new ones (an account link lives here), so a damaged file is kept aside.
  auto lock = FileLock::acquire(lock_path_for(target));
  if (!lock) return std::unexpected(lock.error());
  auto temp = target;
  temp.replace_extension("json.tmp");
  return save_state_file(target, temp, config_to_text(config), false, config_problem, *lock);
}

}  // namespace vesk::store
