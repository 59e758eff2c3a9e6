#include "app/text.hpp"

#include <cstdint>
#include <optional>

#include "text/utf8.hpp"

namespace vesk::desktop {
namespace {

bool white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point starting at `i` and its length in bytes, when the bytes there are valid UTF-8.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  char32_t c = 0;
  const std::size_t n = text::decode_char(s, i, c);
  if (n == 0) return std::nullopt;
  return std::pair{c, n};
}

// The start of the code point that ends right before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // `end` must be above 0. The walk back covers at most four bytes, the longest form decode_at
  // reads.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto cp = decode_at(text, begin);
    if (!cp || !white_space(cp->first)) break;
    begin += cp->second;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    if (start < begin) break;
    auto cp = decode_at(text, start);
    // The decoded length must reach exactly to `end`: for the bytes 20 80 the space at the start
    // is one byte long, so the stray 80 stops the trimming.
    if (!cp || start + cp->second != end || !white_space(cp->first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vesk::desktop
