#pragma once
// Small text helpers of the desktop program: Unicode white space at the ends of a UTF-8 text.

#include <string>
#include <string_view>

namespace vesk::desktop {

// The text without Unicode white space (White_Space property) at either end. Bytes that are not
// valid UTF-8 are kept as they are.
std::string_view trim_white_space(std::string_view text);

// Empty, or nothing but white space.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace vesk::desktop
