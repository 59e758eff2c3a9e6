#pragma once
// Process-wide logging: one spdlog logger per target, levels chosen by filter directives
// taken from QUILLFORGE_VESK_LOG, colour unless NO_COLOR is non-empty.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace vesk::log {

// Targets of the program's modules.
inline constexpr std::string_view kAgent = "vesk_core::agent";
inline constexpr std::string_view kRunner = "vesk_core::runner";
inline constexpr std::string_view kStore = "vesk_core::store";
inline constexpr std::string_view kMdns = "vesk_core::discovery::mdns";
inline constexpr std::string_view kSsdp = "vesk_core::discovery::ssdp";
inline constexpr std::string_view kDesktop = "quillforge_vesk_lib";
inline constexpr std::string_view kTray = "quillforge_vesk_lib::tray";
// The mDNS querier's own chatter (socket set-up, packets); quiet by default like a library.
inline constexpr std::string_view kMdnsQuerier = "vesk_mdns";
// The HTTP layer.
inline constexpr std::string_view kHttp = "vesk_core::http";

inline constexpr const char* kFilterVariable = "QUILLFORGE_VESK_LOG";

enum class Level { trace, debug, info, warn, error, off };

struct Directive {
  std::string target;  // empty: applies to every target
  Level level = Level::info;
  bool operator==(const Directive&) const = default;
};

struct Filter {
  std::vector<Directive> directives;

  // The level in force for `target`: the directive with the longest target that is the
  // target itself or one of its ancestors ("a::b" covers "a::b::c"), else the bare level
  // directive; with no directive at all, nothing is logged.
  Level level_for(std::string_view target) const;

  // info for everything, warn for the mDNS querier.
  static Filter default_filter();
  bool operator==(const Filter&) const = default;
};

// Parses a comma-separated directive list; empty items are skipped. Any item that does not
// parse makes the whole value invalid (nullopt).
std::optional<Filter> parse_filter(std::string_view text);

// The filter for the variable's value: unset (nullptr) or not valid UTF-8 gives the default
// filter; an empty value gives no directives (nothing logged); an unparsable value gives the
// default filter.
Filter filter_from_env_value(const char* value);

// Colour is on unless NO_COLOR holds a non-empty UTF-8 value (nullptr means unset).
bool colour_from_env_value(const char* no_color);

// Installs the process-wide logging from the environment (QUILLFORGE_VESK_LOG, NO_COLOR),
// writing to standard output.
void init_from_env();

// Installs logging with an explicit filter and colour choice; `sink` replaces standard output
// (tests capture lines with it).
void init(Filter filter, bool colour, std::shared_ptr<spdlog::sinks::sink> sink = nullptr);

// The logger of a target. Before init, the default filter applies.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace vesk::log
