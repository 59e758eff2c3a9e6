#include "store/config.hpp"

#include <fmt/format.h>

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

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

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
    log::get(log::kStore)->warn("{} is not valid ({}); using the default settings, the file is kept as {}.bad",
                                path.string(), parsed.error().text(), kConfigFileName);
    return Config{};
  }
  return std::move(*parsed);
}

std::string config_to_text(const Config& c) {
  std::string out = "{\n";
  indent(out, 1);
  out += "\"agentId\": ";
  if (c.agent_id) {
    json::write_string(out, *c.agent_id);
  } else {
    out += "null";
  }
  out += ",\n";
  indent(out, 1);
  out += "\"account\": ";
  if (c.account) {
    out += "{\n";
    indent(out, 2);
    out += "\"name\": ";
    json::write_string(out, c.account->name);
    out += "\n";
    indent(out, 1);
    out += "}";
  } else {
    out += "null";
  }
  out += ",\n";
  indent(out, 1);
  out += "\"startAtLogin\": ";
  out += c.start_at_login ? (*c.start_at_login ? "true" : "false") : "null";
  out += ",\n";
  indent(out, 1);
  out += "\"watchedJobs\": ";
  if (c.watched_jobs.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < c.watched_jobs.size(); ++i) {
      const auto& w = c.watched_jobs[i];
      indent(out, 2);
      out += "{\n";
      const std::pair<const char*, const std::string*> texts[] = {
          {"jobId", &w.job_id}, {"printerId", &w.printer_id}, {"fileName", &w.file_name}};
      for (const auto& [key, value] : texts) {
        indent(out, 3);
        fmt::format_to(std::back_inserter(out), "\"{}\": ", key);
        json::write_string(out, *value);
        out += ",\n";
      }
      indent(out, 3);
      fmt::format_to(std::back_inserter(out), "\"startedAtUnix\": {}\n", w.started_at_unix);
      indent(out, 2);
      out += i + 1 < c.watched_jobs.size() ? "},\n" : "}\n";
    }
    indent(out, 1);
    out += "]";
  }
  out += "\n}";
  return out;
}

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
