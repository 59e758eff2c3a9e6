#pragma once
// Small text helpers for what the LAN sends us: lossy UTF-8 decoding, trimming of Unicode
// white space, ASCII lower-casing.

#include <span>
#include <string>
#include <string_view>
#include <cstdint>

namespace vesk::discovery::text {

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
inline std::string utf8_lossy(std::string_view bytes) {
  return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Removes characters with the Unicode White_Space property from both ends of valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);

std::string ascii_lower(std::string_view s);

}  // namespace vesk::discovery::text
