/*
 * Converts between UTF-16 and UTF-8 with one decoder per direction, each with a lossy mode that
 * replaces bad input and a strict mode that gives nullopt. The public text functions just pick the
 * mode. The path functions use the lossy one on Windows, where paths are wide, and pass the bytes
 * through unchanged elsewhere.
 */
#include "platform/utf.hpp"

#include <cstdint>

#include "text/utf8.hpp"

namespace vesk::platform {
namespace {

// Decodes UTF-16; an unpaired surrogate becomes U+FFFD when `lossy`, else fails.
std::optional<std::string> decode16(std::u16string_view text, bool lossy) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    // A high surrogate counts only with a low one right after it, and both are consumed: D83D DE00
    // gives 0x10000 + 0xF400 + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      char32_t lo = text[++i];
      vesk::text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (!lossy) return std::nullopt;
      vesk::text::append_utf8(out, 0xFFFD);
    } else {
      vesk::text::append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> utf8_strict(std::u16string_view text) { return decode16(text, false); }

// Lossy decoding has no path that returns nullopt, so the dereference always finds a value.
std::string utf8_lossy(std::u16string_view text) { return *decode16(text, true); }

namespace {

// Decodes UTF-8; a byte that starts no valid sequence becomes U+FFFD when `lossy`, else fails.
std::optional<std::u16string> decode8(std::string_view text, bool lossy) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = vesk::text::decode_char(text, i, cp);
    if (len == 0) {
      if (!lossy) return std::nullopt;
      out.push_back(u'\uFFFD');
      // Moving on by a single byte lets decoding resume at the next one, so two stray FF bytes
      // give two U+FFFD.
      ++i;
      continue;
    }
    // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, which splits into
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::optional<std::u16string> utf16_of(std::string_view text) { return decode8(text, false); }

std::filesystem::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
  // Through our own decoder: the library's conversion throws on bad input.
  auto units = *decode8(text, true);
  return std::filesystem::path(std::wstring(units.begin(), units.end()));
#else
  return std::filesystem::path(std::string(text));
#endif
}

std::string utf8_of(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& native = path.native();
  return utf8_lossy(std::u16string(native.begin(), native.end()));
#else
  return path.native();
#endif
}

}  // namespace vesk::platform
