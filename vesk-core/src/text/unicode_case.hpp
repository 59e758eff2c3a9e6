#pragma once
// Unicode case, for text people read (printer names, a printer's own state words), where an
// "É" and an "é" are the same letter. Protocol words fold by ASCII rules (text/ascii.hpp).

#include <string>
#include <string_view>

namespace vesk::text {

// Full Unicode lower-casing under the root locale; ill-formed bytes become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace vesk::text
