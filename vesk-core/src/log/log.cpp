#include "log/log.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/pattern_formatter.h>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace vesk::log {
namespace {

// The literal Z is true only because make_formatter asks for UTC; spdlog uses local time by
// default. The level between %^ and %$ is the coloured part.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

std::optional<Level> parse_level(std::string_view s) {
  const std::string lower = text::ascii_lower(s);
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

// The filter's own blanks: spaces and tabs.
std::string_view trim(std::string_view s) { return text::trim_ascii(s, " \t"); }

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc);
}

struct Registry {
  std::mutex mutex;
  Filter filter = Filter::default_filter();
  // Every logger writes into this one sink, whose own lock guards the output it forwards to:
  // init can replace the output while other threads log, and a line in progress finishes
  // before the old output is let go.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  // std::less<> lets get search with a string_view without first building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  std::shared_ptr<spdlog::sinks::sink> make_stdout_sink(bool colour) {
    auto s = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(colour ? spdlog::color_mode::always
                                                                              : spdlog::color_mode::never);
    return s;
  }
};

// The static is initialised once even when several threads arrive together, and it already has an
// output, so loggers work before init.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;  // never destroyed: tasks may log while the process exits
    auto out = reg->make_stdout_sink(colour_from_env_value(std::getenv("NO_COLOR")));
    out->set_formatter(make_formatter());
    reg->sink->set_sinks({std::move(out)});
    return reg;
  }();
  return *r;
}

}  // namespace

Level Filter::level_for(std::string_view target) const {
  std::optional<Level> global;
  std::size_t best_len = 0;
  std::optional<Level> best;
  for (const auto& d : directives) {
    if (d.target.empty()) {
      global = d.level;
      continue;
    }
    const bool covers = target == d.target || (target.size() > d.target.size() && target.starts_with(d.target) &&
                                               target.substr(d.target.size()).starts_with("::"));
    if (covers && d.target.size() >= best_len) {
      best_len = d.target.size();
      best = d.level;
    }
  }
  if (best) return *best;
  if (global) return *global;
  return Level::off;
}

Filter Filter::default_filter() {
  return Filter{{Directive{"", Level::info}, Directive{std::string(kMdnsQuerier), Level::warn}}};
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  // The bound is <= because pos may equal the size after a trailing comma: "info," leaves pos at
  // 5, yields one empty item, then pos becomes 6 and the loop ends.
  while (pos <= text.size()) {
    const auto comma = text.find(',', pos);
    const auto item = trim(text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos));
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    // The first '=' splits the item, so "a=b=info" has the level text "b=info" and makes the whole
    // value invalid.
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(item);
      if (!lvl) return std::nullopt;
      f.directives.push_back({"", *lvl});
    } else {
      const auto target = trim(item.substr(0, eq));
      auto lvl = parse_level(trim(item.substr(eq + 1)));
      if (!lvl || !valid_target(target)) return std::nullopt;
      f.directives.push_back({std::string(target), *lvl});
    }
  }
  return f;
}

Filter filter_from_env_value(const char* value) {
  if (value == nullptr) return Filter::default_filter();
  const std::string_view v(value);
  if (!text::valid_utf8(v)) return Filter::default_filter();
  if (v.empty()) return Filter{};
  auto parsed = parse_filter(v);
  if (!parsed) return Filter::default_filter();
  return *parsed;
}

// A value that is not valid UTF-8 counts as no value at all, like an unset one.
bool colour_from_env_value(const char* no_color) {
  return no_color == nullptr || *no_color == '\0' || !text::valid_utf8(no_color);
}

void init_from_env() {
  init(filter_from_env_value(std::getenv(kFilterVariable)), colour_from_env_value(std::getenv("NO_COLOR")));
}

void init(Filter filter, bool colour, std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.filter = std::move(filter);
  auto out = sink ? std::move(sink) : r.make_stdout_sink(colour);
  // A sink passed in by the caller has its own formatter replaced too, so its lines have the same
  // layout as standard output.
  out->set_formatter(make_formatter());
  r.sink->set_sinks({std::move(out)});
  // Callers may hold these loggers already; changing the level in place reaches them without
  // another get.
  for (auto& [target, logger] : r.loggers) logger->set_level(to_spd(r.filter.level_for(target)));
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  // The lock spans both search and insertion, so two threads asking for a new target receive the
  // same logger.
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(to_spd(r.filter.level_for(target)));
  // Each line that passes the level is flushed at once, since trace is the lowest level.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace vesk::log
