#include "runner/names.hpp"

#include <fmt/format.h>

#include <string>

namespace vesk::runner {
namespace {

// Decodes UTF-8 into scalar values; a malformed sequence becomes U+FFFD so nothing of the
// input can slip through as raw bytes.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (b & 0x3F);
      }
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.push_back(cp);
      i += static_cast<std::size_t>(len);
    } else {
      out.push_back(U'\uFFFD');
      ++i;
    }
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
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
  return out;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_replaced(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

constexpr std::size_t kMaxChars = 120;

}  // namespace

std::string safe_file_name(std::string_view name) {
  std::u32string s = decode_utf8(name);
  for (auto& c : s) {
    if (is_replaced(c)) c = U'_';
  }
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_white_space(s[b])) ++b;
  while (e > b && is_white_space(s[e - 1])) --e;
  while (b < e && s[b] == U'.') ++b;
  std::u32string_view v(s.data() + b, e - b);
  if (v.empty()) return "model";
  if (v.size() <= kMaxChars) return encode_utf8(v);

  std::size_t ext_at = v.find(U".gcode.3mf");
  if (ext_at == std::u32string_view::npos) ext_at = v.rfind(U'.');
  if (ext_at == std::u32string_view::npos) return encode_utf8(v.substr(0, kMaxChars));
  const auto ext = v.substr(ext_at);
  if (ext.size() >= kMaxChars) return encode_utf8(ext);
  std::u32string out(v.substr(0, std::min(ext_at, kMaxChars - ext.size())));
  out.append(ext);
  return encode_utf8(out);
}

std::filesystem::path part_path_for(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  std::string part;
  if (dot == std::string::npos || dot == 0) {
    part = name + ".part";
  } else {
    part = name.substr(0, dot + 1) + "part";
  }
  if (part == name) part = name + ".part";
  return target.parent_path() / part;
}

std::string time_left_text(std::uint64_t s) {
  if (s < 3600) {
    if (s < 60) return "under a minute";
    return fmt::format("{} min", s / 60);
  }
  const std::uint64_t r = s % 3600;
  if (r < 60) return fmt::format("{} h", s / 3600);
  return fmt::format("{} h {} min", s / 3600, r / 60);
}

}  // namespace vesk::runner
