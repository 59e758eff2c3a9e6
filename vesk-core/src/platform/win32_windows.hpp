#pragma once
// Small helpers shared by the Windows implementations: UTF-8 <-> UTF-16 text, Windows error
// texts, command-line quoting and the verbatim-path prefix. Only the Windows build uses them.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::platform::win32 {

// UTF-8 to UTF-16; nullopt when the text is not valid UTF-8.
std::optional<std::wstring> to_wide(std::string_view text);
// UTF-16 to UTF-8, strict: nullopt on an unpaired surrogate.
std::optional<std::string> from_wide_strict(std::wstring_view text);
// UTF-16 to UTF-8, every unpaired surrogate replaced by U+FFFD.
std::string from_wide_lossy(std::wstring_view text);

// wchar_t and char16_t are both UTF-16 code units on Windows.
inline std::wstring wide_of(std::u16string_view text) { return {text.begin(), text.end()}; }
inline std::u16string u16_of(std::wstring_view text) { return {text.begin(), text.end()}; }

// A Windows error code as an error_code of the system category (its message is the system's).
inline std::error_code system_error(unsigned long code) { return {static_cast<int>(code), std::system_category()}; }

// The system's message for a Windows error code, without the trailing line break; a plain
// "Windows error code {}" when the system has none.
std::string error_text(unsigned long code);

// One argument as the C runtime and CommandLineToArgvW read it back: quoted when it is empty
// or holds a space or tab; backslashes doubled only where they precede a quote.
void append_quoted_argument(std::wstring& line, std::wstring_view argument);

// Drops the verbatim prefix \\?\ from a drive path when the plain form names the same file:
// short enough for MAX_PATH, no reserved device names, no components ending in a dot or a
// space, no "." or ".." or empty components and no characters a plain path can't hold.
// Anything else comes back unchanged.
std::wstring strip_verbatim_prefix(std::wstring path);

}  // namespace vesk::platform::win32
