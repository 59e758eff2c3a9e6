#include "runner/names.hpp"

#include <fmt/format.h>

#include <string>

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vesk::runner {
namespace {

// The text's characters; the bytes are read with replacement first, so nothing of the input can
// slip through as raw bytes.
std::u32string decode_utf8(std::string_view s) {
  const std::string valid = text::utf8_lossy(s);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    char32_t c = text::kReplacement;
    const std::size_t n = text::decode_char(valid, i, c);
    i += n == 0 ? 1 : n;
    out.push_back(c);
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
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
    case U'|': return true;
    default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

constexpr std::size_t kMaxChars = 120;
// A file name may take 255 bytes (ext4 and most others); the download's temporary name can be
// up to ".part" longer than the name itself.
constexpr std::size_t kMaxBytes = 255 - std::string_view(".part").size();

std::size_t utf8_width(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::size_t utf8_size(std::u32string_view s) {
  std::size_t n = 0;
  for (char32_t c : s) n += utf8_width(c);
  return n;
}

// The longest start of `s` with at most `chars` characters and `bytes` bytes.
std::u32string_view cut(std::u32string_view s, std::size_t chars, std::size_t bytes) {
  std::size_t n = 0, used = 0;
  while (n < s.size() && n < chars && used + utf8_width(s[n]) <= bytes) used += utf8_width(s[n++]);
  return s.substr(0, n);
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  std::u32string s = decode_utf8(name);
  for (auto& c : s) {
    if (is_replaced(c)) c = U'_';
  }
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && text::is_white_space(s[b])) ++b;
  while (e > b && text::is_white_space(s[e - 1])) --e;
  while (b < e && s[b] == U'.') ++b;
  std::u32string_view v(s.data() + b, e - b);
  if (v.empty()) return "model";
  if (v.size() <= kMaxChars && utf8_size(v) <= kMaxBytes) return encode_utf8(v);

  std::size_t ext_at = v.find(U".gcode.3mf");
  if (ext_at == std::u32string_view::npos) ext_at = v.rfind(U'.');
  if (ext_at != std::u32string_view::npos) {
    const auto ext = v.substr(ext_at);
    const std::size_t ext_chars = ext.size(), ext_bytes = utf8_size(ext);
    if (ext_chars < kMaxChars && ext_bytes < kMaxBytes) {
      const auto stem = cut(v.substr(0, ext_at), kMaxChars - ext_chars, kMaxBytes - ext_bytes);
      // An empty stem would leave a hidden name of the extension alone.
      if (!stem.empty()) return encode_utf8(stem) + encode_utf8(ext);
    }
  }
  // No extension, or one too long to keep: the start of the name, which never begins with a dot.
  return encode_utf8(cut(v, kMaxChars, kMaxBytes));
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
