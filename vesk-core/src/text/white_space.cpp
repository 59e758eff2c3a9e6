/*
 * Trims by narrowing a view over the caller's bytes, so the result must not outlive them.
 */
#include "text/white_space.hpp"

#include "text/utf8.hpp"

namespace vesk::text {

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_char(text, i, c);
    if (n == 0 || !is_white_space(c)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_start(text);
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    const std::size_t n = decode_char(text, start, c);
    // For a space followed by a stray 0x80, decoding gives 1 byte, not 2; without the length check
    // the bad byte would go with the space.
    if (n == 0 || start + n != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

}  // namespace vesk::text
