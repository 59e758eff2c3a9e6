#include "store/config.hpp"

#include "log/log.hpp"
#include "store/files.hpp"

namespace vesk::store {

namespace {

// Why an existing file can't serve as settings; none when it reads as a valid record.
std::optional<std::string> problem_with(const std::filesystem::path& path, bool* missing = nullptr) {
  auto bytes = read_whole_file(path);
  if (!bytes) return bytes.error();
  if (!*bytes) {
    if (missing) *missing = true;
    return std::nullopt;
  }
  auto parsed = json::from_json<Config>(**bytes);
  if (!parsed) return parsed.error().text();
  return std::nullopt;
}

}  // namespace

Config load_config(const std::filesystem::path& config_dir) {
  const auto path = config_dir / kConfigFileName;
  auto bytes = read_whole_file(path);
  if (!bytes) {
    log::get(log::kStore)->warn("couldn't read {} ({}); using the default settings", path.string(), bytes.error());
    return Config{};
  }
  if (!*bytes) return Config{};
  auto parsed = json::from_json<Config>(**bytes);
  if (!parsed) {
    log::get(log::kStore)
        ->warn("{} is not valid ({}); using the default settings, the file is kept as {}.bad", path.string(),
               parsed.error().text(), kConfigFileName);
    return Config{};
  }
  return std::move(*parsed);
}

std::string config_to_text(const Config& c) { return json::to_json(c, json::Absent::null, json::Layout{.step = 2}); }

std::expected<void, std::string> save_config(const Config& config, const std::filesystem::path& target) {
  // Settings we could not load must not vanish under the new ones: an account link lives here.
  bool missing = false;
  if (auto problem = problem_with(target, &missing); problem && !missing) {
    if (auto kept = keep_aside(target); !kept) return kept;
  }
  auto temp = target;
  temp.replace_extension("json.tmp");
  return write_file_atomically(target, temp, config_to_text(config), false);
}

}  // namespace vesk::store
