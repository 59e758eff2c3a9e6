#pragma once
// The program's environment variables as UTF-8 text, and a lookup that code above the platform
// layer takes as a parameter so tests can hand it their own variables.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform {

// Name -> value. On Windows names keep the letter case the system reports.
using Environment = std::map<std::string, std::string>;

// One variable by name; nullopt when it is unset.
using EnvGet = std::function<std::optional<std::string>(std::string_view name)>;

// A copy of the program's environment taken now. A variable whose name or value is not valid
// text on Windows is left out; on Linux names and values are taken as the bytes they are.
Environment current_environment();

// One variable of the program's environment, read now.
std::optional<std::string> get_env(std::string_view name);

// A lookup over the program's environment (get_env).
EnvGet process_env();

// A lookup over a fixed map (for tests and for code that already took a copy).
EnvGet env_from(Environment env);

}  // namespace vesk::platform
