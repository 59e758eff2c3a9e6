#pragma once
// ASCII-only case and blanks, for protocol text whose rules are ASCII's: header and
// parameter names, DNS labels, URL schemes and hosts, file suffixes, setting words. Unicode
// letters are left alone on purpose: such rules never fold them.

#include <string>
#include <string_view>

namespace vesk::text {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// Equal when ASCII letters are compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);

// The text without the bytes of `blanks` at either end. For formats that name their own blanks
// (a log filter's spaces and tabs, a shell-style file's line ends), where a Unicode space is
// part of the value; elsewhere trim_white_space (text/white_space.hpp) is the rule.
std::string_view trim_ascii(std::string_view text, std::string_view blanks);

}  // namespace vesk::text
