#pragma once
// UTF-8 as the program meets it. Bytes from the service, the printers and the LAN become text
// here, once: every ill-formed sequence turns into U+FFFD, so whatever the program shows, logs
// or sends on is valid UTF-8. Also the character steps the other modules need: one character
// at a time, and cuts by characters or by bytes that never split one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vesk::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// The length of the well-formed sequence that starts at s[i], with its value in `out`; 0 when
// the bytes there are not one (overlong forms, surrogates and values past U+10FFFF are not).
std::size_t decode_char(std::string_view s, std::size_t i, char32_t& out);

// The bytes as UTF-8 text, each ill-formed sequence (its longest start of a valid sequence, or
// one byte) replaced by one U+FFFD, as the Unicode standard recommends.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// True when the bytes are well-formed UTF-8 throughout.
bool valid_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);

// The first `n` characters (Unicode scalar values) of a valid UTF-8 text; all of it when shorter.
std::string truncate_chars(std::string_view text, std::size_t n);

// The longest start of a valid UTF-8 text that has at most `max_bytes` bytes and ends between
// two characters.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// The first `n` characters of `bytes` read as UTF-8 with replacement; only the bytes those
// characters can take are decoded, so a large body costs no more than its excerpt.
std::string excerpt(std::string_view bytes, std::size_t n);

// The most characters of printer text that one line shown to the user holds.
inline constexpr std::size_t kLineChars = 200;

// Outside text for one line shown to the user: `bytes` read as UTF-8 with replacement, every
// run of white space and control characters (line breaks, tabs, NUL and the like) one space,
// none at either end, and at most `max_chars` characters. Printers send hard-wrapped,
// multi-line messages that a notice or a job's error would show broken up. Reading stops once
// the line is full, so a large body costs no more than its line.
std::string one_line(std::string_view bytes, std::size_t max_chars = kLineChars);

}  // namespace vesk::text
