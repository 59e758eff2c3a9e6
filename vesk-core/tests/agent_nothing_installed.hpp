#pragma once
// What environment detection sees on a computer with nothing installed: an empty registry, and
// a desktop whose only applications folder doesn't exist, with no PATH and no home folder.
// (An empty environment would mean the default folders, /usr/share among them.)

#include <memory>

#include "agent/shared.hpp"
#include "platform/registry_memory.hpp"

namespace vesk::agent::testing {

inline EnvironmentSources nothing_installed() {
  return {std::make_shared<platform::MemoryRegistry>(),
          platform::env_from({{"XDG_DATA_DIRS", "/nonexistent/vesk-tests/share"}})};
}

}  // namespace vesk::agent::testing
