#pragma once
// Small helpers shared by the Windows implementations: UTF-8 <-> UTF-16 text, Windows error
// texts, command-line quoting and the verbatim-path prefix. Only the Windows build uses them.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform::win32 {

// UTF-8 to UTF-16; nullopt when the text is not valid UTF-8.
std::optional<std::wstring> to_wide(std::string_view text);
// UTF-16 to UTF-8, strict: nullopt on an unpaired surrogate.
std::optional<std::string> from_wide_strict(std::wstring_view text);
// UTF-16 to UTF-8, every unpaired surrogate replaced by U+FFFD.
std::string from_wide_lossy(std::wstring_view text);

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
