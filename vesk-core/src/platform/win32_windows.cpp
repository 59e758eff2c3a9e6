#include "platform/win32_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwctype>

#include <fmt/format.h>

#include "platform/utf.hpp"

namespace vesk::platform::win32 {

// wchar_t is a UTF-16 code unit on Windows; the conversions are the platform layer's own.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::optional<std::wstring> to_wide(std::string_view text) {
  auto units = utf16_of(text);
  if (!units) return std::nullopt;
  return std::wstring(units->begin(), units->end());
}

namespace {

// The result borrows the caller's characters, so it must not outlive them.
std::u16string_view as_u16(std::wstring_view text) {
  return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::string> from_wide_strict(std::wstring_view text) { return utf8_strict(as_u16(text)); }

std::string from_wide_lossy(std::wstring_view text) { return utf8_lossy(as_u16(text)); }

std::string error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message;
  if (n > 0 && buffer != nullptr) message.assign(buffer, n);
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  if (message.empty()) return fmt::format("Windows error code {}", code);
  return from_wide_lossy(message);
}

// Adds no separator, so the caller puts the space between arguments.
void append_quoted_argument(std::wstring& line, std::wstring_view argument) {
  const bool quote = argument.empty() || argument.find_first_of(L" \t") != std::wstring_view::npos;
  if (quote) line.push_back(L'"');
  // Length of the backslash run just before the current character; those are already in `line`, so
  // only the extra ones are added later. For x\"y the run is 1, two more are appended, and the
  // line reads x\\\"y.
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
    } else {
      // Backslashes before a quote are doubled and the quote itself escaped.
      if (c == L'"') line.append(backslashes + 1, L'\\');
      backslashes = 0;
    }
    line.push_back(c);
  }
  // Trailing backslashes would escape the closing quote.
  if (quote) {
    line.append(backslashes, L'\\');
    line.push_back(L'"');
  }
}

namespace {

bool is_reserved_name(std::wstring_view component) {
  // The device name counts with any extension ("nul.txt") and ignores trailing spaces.
  std::wstring_view stem = component.substr(0, component.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.remove_suffix(1);
  std::wstring upper(stem);
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  static constexpr std::array<std::wstring_view, 6> kPlain = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  if (std::ranges::find(kPlain, std::wstring_view(upper)) != kPlain.end()) return true;
  if (upper.size() == 4 && (upper.starts_with(L"COM") || upper.starts_with(L"LPT"))) {
    const wchar_t d = upper[3];
    // The superscript digits count as well.
    return (d >= L'0' && d <= L'9') || d == L'\u00B9' || d == L'\u00B2' || d == L'\u00B3';
  }
  return false;
}

bool plain_component(std::wstring_view component) {
  if (component.empty() || component == L"." || component == L"..") return false;
  // Windows trims these endings from a plain path, which would then name another file.
  if (component.back() == L'.' || component.back() == L' ') return false;
  for (wchar_t c : component) {
    if (c < 32 || std::wstring_view(L"<>:\"/|?*").find(c) != std::wstring_view::npos) return false;
  }
  return !is_reserved_name(component);
}

}  // namespace

std::wstring strip_verbatim_prefix(std::wstring path) {
  constexpr std::wstring_view kPrefix = L"\\\\?\\";
  if (!path.starts_with(kPrefix)) return path;
  std::wstring_view rest = std::wstring_view(path).substr(kPrefix.size());
  // Only a drive path: a letter, a colon and a root separator.
  if (rest.size() < 3 || rest[1] != L':' || rest[2] != L'\\') return path;
  const wchar_t drive = rest[0];
  if (!((drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z'))) return path;
  // MAX_PATH counts the terminating null, so equal length is already too long.
  if (rest.size() >= MAX_PATH) return path;
  std::wstring_view tail = rest.substr(3);
  while (!tail.empty()) {
    const size_t cut = tail.find(L'\\');
    const std::wstring_view component = tail.substr(0, cut);
    // C:\a\\b stops here at its empty second component.
    if (!plain_component(component)) return path;
    if (cut == std::wstring_view::npos) break;
    tail.remove_prefix(cut + 1);
    // A single trailing separator is fine (C:\dir\); an empty component in between is not.
    if (tail.empty()) break;
  }
  return std::wstring(rest);
}

}  // namespace vesk::platform::win32
