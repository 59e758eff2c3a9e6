#pragma once
// Unicode white space (the White_Space property) and trimming it off UTF-8 text: names and
// fields from the LAN, the registry and the user, where a no-break or ideographic space at an
// end is as blank as an ASCII one.

#include <string_view>

#include "text/char_class.hpp"

namespace vesk::text {

// The text without white space at either end. Bytes that are not valid UTF-8 are kept as they
// are, and trimming stops at them.
std::string_view trim_white_space(std::string_view text);
// The same at the start only.
std::string_view trim_white_space_start(std::string_view text);

// Empty, or nothing but white space.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace vesk::text
