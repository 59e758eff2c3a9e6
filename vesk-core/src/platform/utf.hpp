#pragma once
// UTF-16 <-> UTF-8 and UTF-8 paths, as pure logic that builds on every platform.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform {

// UTF-16 to UTF-8; nullopt on an unpaired surrogate.
std::optional<std::string> utf8_strict(std::u16string_view text);
// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD.
std::string utf8_lossy(std::u16string_view text);
// UTF-8 to UTF-16; nullopt when the text is not valid UTF-8.
std::optional<std::u16string> utf16_of(std::string_view text);

// A path from UTF-8 text (on Windows not through the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view text);
// A path as UTF-8 text (on Linux its bytes unchanged).
std::string utf8_of(const std::filesystem::path& path);

}  // namespace vesk::platform
