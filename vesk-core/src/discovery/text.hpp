#pragma once
// Small text helpers for what the LAN sends us: trimming of Unicode white space, ASCII
// lower-casing. Bytes become text through text/utf8.hpp.

#include <string>
#include <string_view>

namespace vesk::discovery::text {

// Removes characters with the Unicode White_Space property from both ends of valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);

std::string ascii_lower(std::string_view s);

}  // namespace vesk::discovery::text
