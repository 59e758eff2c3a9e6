#pragma once
// Opening a target the way the desktop does: an existing folder is shown in the file manager,
// anything else (a file, a URL, a custom-scheme link) goes to the system's default handler.
// Nothing is ever passed through a command shell.

#include <expected>
#include <string>
#include <string_view>

namespace vesk::platform {

// Returns once the system has accepted the request. The error is the system's message text.
std::expected<void, std::string> open_with_shell(std::string_view target);

}  // namespace vesk::platform
