#pragma once
// The start-up decisions that depend only on their inputs: the background flag, the service URL
// from the environment and the device name from the computer's names.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::desktop {

inline constexpr std::string_view kBackgroundArg = "--background";

// True when any argument, the program path included, is exactly "--background".
bool background_flag(std::span<const std::string> args);

// The service URL for a QUILLFORGE_URL value (nullptr: unset): trimmed of white space, then every
// trailing '/' removed. Unset, not valid UTF-8, or blank after trimming gives `built_in`.
std::string service_url_from(const char* value, std::string_view built_in);

// The device name: the DNS host name; when it can't be read the physical one, else "LocalHost".
// A blank name is replaced by the physical name, or "This computer" when that can't be read.
// A name that isn't blank is kept exactly, spaces and all.
std::string device_name_from(const std::optional<std::string>& dns_host_name,
                             const std::function<std::optional<std::string>()>& physical_dns_host_name);

}  // namespace vesk::desktop
