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

// What the command line asks for before anything starts: the options are "--background",
// "--help" and "--version"; an argument that begins with '-' is an option, and any other one
// (a "quillforge-vesk:" link) is handed on.
struct CommandLine {
  enum class Action { run, help, version, unknown_option };
  Action action = Action::run;
  std::string option;  // the first unknown option
};
// "--help" wins over "--version", both over an unknown option; the program path is not read.
CommandLine read_command_line(std::span<const std::string> args);
// The usage text, one line per form and option, ending with a newline.
std::string usage_text();

// The service URL for a QUILLFORGE_URL value (nullptr: unset): trimmed of white space, then every
// trailing '/' removed. Unset, not valid UTF-8, or blank after trimming gives `built_in`.
std::string service_url_from(const char* value, std::string_view built_in);

// The device name: the DNS host name; when it can't be read the physical one, else "LocalHost".
// A blank name is replaced by the physical name, or "This computer" when that can't be read.
// A name that isn't blank is kept exactly, spaces and all.
std::string device_name_from(const std::optional<std::string>& dns_host_name,
                             const std::function<std::optional<std::string>()>& physical_dns_host_name);

}  // namespace vesk::desktop
