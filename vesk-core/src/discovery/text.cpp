/*
 * Trims Unicode white space by decoding whole characters, so spaces of several bytes go too, and
 * lower-cases ASCII letters. The trim functions return views into the caller's text, which must
 * outlive them; ascii_lower returns a copy.
 */
#include "discovery/text.hpp"

#include "text/utf8.hpp"

namespace vesk::discovery::text {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    const std::size_t n = vesk::text::decode_char(s, i, c);
    if (n == 0 || !is_white_space(c)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    const std::size_t n = vesk::text::decode_char(s, start, c);
    // The character must end exactly at `end`. With "a" and a stray 0x80, the step back lands on
    // "a", whose one byte falls short, so trimming stops.
    if (n == 0 || start + n != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vesk::discovery::text
