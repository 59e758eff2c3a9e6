#include "text/utf8.hpp"

#include "text/char_class.hpp"

namespace vesk::text {
namespace {

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";
constexpr std::size_t kMaxSequence = 4;

struct Lead {
  std::size_t length = 0;  // 0: no sequence starts with this byte
  std::uint8_t lo = 0x80;  // allowed range of the second byte
  std::uint8_t hi = 0xBF;
  char32_t bits = 0;
};

// The narrowed second-byte ranges rule out overlong forms, surrogates and values past U+10FFFF
// before decoding ends: E0 needs A0 or more (less would spell a value below U+0800), ED stops at
// 9F (just before U+D800), F0 needs 90 or more, F4 stops at 8F.
Lead lead_of(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF, static_cast<char32_t>(b & 0x1F)};
  if (b >= 0xE0 && b <= 0xEF) {
    return {3, static_cast<std::uint8_t>(b == 0xE0 ? 0xA0 : 0x80), static_cast<std::uint8_t>(b == 0xED ? 0x9F : 0xBF),
            static_cast<char32_t>(b & 0x0F)};
  }
  if (b >= 0xF0 && b <= 0xF4) {
    return {4, static_cast<std::uint8_t>(b == 0xF0 ? 0x90 : 0x80), static_cast<std::uint8_t>(b == 0xF4 ? 0x8F : 0xBF),
            static_cast<char32_t>(b & 0x07)};
  }
  return {};
}

// How many bytes at s[i] belong to one sequence: all of a well-formed one, else the longest
// start of one (at least the byte itself).
std::size_t scan(std::string_view s, std::size_t i, char32_t& out, bool& ok) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  ok = false;
  if (b0 < 0x80) {
    out = b0;
    ok = true;
    return 1;
  }
  const Lead lead = lead_of(b0);
  if (lead.length == 0) return 1;
  char32_t c = lead.bits;
  std::uint8_t lo = lead.lo, hi = lead.hi;
  std::size_t k = 1;
  for (; k < lead.length && i + k < s.size(); ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    // The byte that doesn't fit is not consumed, as it may start a character itself: E2 82 41
    // gives 2, and the next scan reads the 41 as 'A'.
    if (b < lo || b > hi) return k;
    // Only the second byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  if (k < lead.length) return k;
  out = c;
  ok = true;
  return k;
}

// Unicode's white space and the control characters C0, DEL and C1.
bool blank(char32_t c) { return is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::size_t decode_char(std::string_view s, std::size_t i, char32_t& out) {
  bool ok = false;
  char32_t c = 0;
  const std::size_t n = scan(s, i, c, ok);
  if (!ok) return 0;
  out = c;
  return n;
}

bool valid_utf8(std::string_view bytes) {
  char32_t c = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = decode_char(bytes, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // A first guess, not a limit: one bad byte grows to the three of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII go over whole.
    std::size_t j = i;
    while (j < bytes.size() && static_cast<std::uint8_t>(bytes[j]) < 0x80) ++j;
    out.append(bytes.substr(i, j - i));
    i = j;
    if (i == bytes.size()) break;
    bool ok = false;
    char32_t c = 0;
    const std::size_t n = scan(bytes, i, c, ok);
    if (ok) {
      out.append(bytes.substr(i, n));
    } else {
      out.append(kReplacementBytes);
    }
    i += n;
  }
  return out;
}

// Expects a Unicode scalar value; the range is not checked here.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80) {
      // Cuts where character n + 1 starts, so the last one kept has all its continuation bytes.
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  // Past this check max_bytes is a valid index, which the read of text[end] needs.
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that the cut would split.
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string excerpt(std::string_view bytes, std::size_t n) {
  // Each character takes at most four bytes, and the decision for each looks no further.
  const std::size_t room = n > bytes.size() / kMaxSequence ? bytes.size() : n * kMaxSequence;
  return truncate_chars(utf8_lossy(bytes.substr(0, room)), n);
}

std::string one_line(std::string_view bytes, std::size_t max_chars) {
  std::string out;
  std::size_t count = 0;
  bool gap = false;  // white space seen since the last character kept
  for (std::size_t i = 0; i < bytes.size() && count < max_chars;) {
    bool ok = false;
    char32_t c = 0;
    const std::size_t n = scan(bytes, i, c, ok);
    if (ok && blank(c)) {
      gap = true;
    } else {
      // A space between two kept characters counts towards the line too.
      if (gap && count > 0) {
        if (count + 1 == max_chars) break;
        out.push_back(' ');
        ++count;
      }
      gap = false;
      if (ok) {
        out.append(bytes.substr(i, n));
      } else {
        out.append(kReplacementBytes);
      }
      ++count;
    }
    i += n;
  }
  return out;
}

}  // namespace vesk::text
