/*
 * Lower-cases UTF-8 by a round trip through ICU's UTF-16 string, so the result can differ in
 * length from the input.
 */
#include "text/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

namespace vesk::text {

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace vesk::text
