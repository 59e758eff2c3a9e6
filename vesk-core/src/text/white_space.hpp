#pragma once
// Unicode white space (the White_Space property) and trimming it off UTF-8 text: names and
// fields from the LAN, the registry and the user, where a no-break or ideographic space at an
// end is as blank as an ASCII one.

#include <string_view>

namespace vesk::text {

// The characters with Unicode's White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without white space at either end. Bytes that are not valid UTF-8 are kept as they
// are, and trimming stops at them.
std::string_view trim_white_space(std::string_view text);
// The same at the start only.
std::string_view trim_white_space_start(std::string_view text);

// Empty, or nothing but white space.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace vesk::text
