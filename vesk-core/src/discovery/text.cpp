#include "discovery/text.hpp"

namespace vesk::discovery::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one well-formed sequence at s[i]; its length, or 0 when it is not well formed.
std::size_t decode_one(std::span<const std::uint8_t> s, std::size_t i, char32_t& out) {
  const std::uint8_t b0 = s[i];
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t n;
  char32_t c;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t b = s[i + k];
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return n;
}

// Length of the maximal prefix of an ill-formed sequence (replaced by one U+FFFD, as the
// Unicode standard recommends).
std::size_t bad_prefix(std::span<const std::uint8_t> s, std::size_t i) {
  const std::uint8_t b0 = s[i];
  std::size_t n;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    const std::uint8_t b = s[i + k];
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  return k;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c;
    const std::size_t n = decode_one(bytes, i, c);
    if (n == 0) {
      out.append(kReplacement);
      i += bad_prefix(bytes, i);
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    }
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  const auto b = bytes_of(s);
  std::size_t i = 0;
  while (i < b.size()) {
    char32_t c;
    const std::size_t n = decode_one(b, i, c);
    if (n == 0 || !is_white_space(c)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  const auto b = bytes_of(s);
  std::size_t end = b.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (b[start] & 0xC0) == 0x80) --start;
    char32_t c;
    const std::size_t n = decode_one(b, start, c);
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
