#pragma once
// Links of the program's URL scheme and second launches: which texts are links, what a link
// asks for, and what a later launch's arguments mean.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linux/xdg.hpp"

namespace vesk::desktop {

inline constexpr std::string_view kUrlScheme = "quillforge-vesk";
inline constexpr std::string_view kSchemePrefix = "quillforge-vesk:";

// What the URL parser of the web platform makes of an absolute URL, as far as links need it.
struct ParsedUrl {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // as parsed; a host of a non-web scheme keeps its case
};

// Parses an absolute URL the way the web platform does for the parts above; nullopt when the
// text isn't one.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// The action of a link of the program's scheme: its host, or "open" when it has none. nullopt
// when the text is no URL or a URL of another scheme.
std::optional<std::string> deep_link_action(std::string_view text);

// A later launch's arguments (program path first): whether any argument begins with
// "quillforge-vesk:", compared exactly. Such a launch is left to the link handling.
bool has_scheme_prefix_argument(std::span<const std::string> args);

// The link a launch carries: exactly the program path and one argument that parses as a URL of
// one of `schemes`; nullopt for any other argument list.
std::optional<std::string> launch_link(std::span<const std::string> args, std::span<const std::string> schemes);

// The payload of an opened-URL delivery: a JSON array of URL texts.
std::string opened_urls_payload(std::span<const std::string> urls);
// Reads such a payload: nullopt unless it is an array whose every element is a text that
// parses as a URL.
std::optional<std::vector<std::string>> parse_opened_urls(std::string_view payload);

// launch_link and opened_urls_payload, for the scheme registrar.
SchemeRegistrar::LinkRules deep_link_rules();

}  // namespace vesk::desktop
