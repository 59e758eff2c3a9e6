/*
 * Wraps two sources of variables in one callable type: the live environment, read anew at each
 * lookup, or a map the callable owns.
 */
#include "platform/environment.hpp"

#include <utility>

namespace vesk::platform {

EnvGet process_env() {
  return [](std::string_view name) { return get_env(name); };
}

EnvGet env_from(Environment env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace vesk::platform
