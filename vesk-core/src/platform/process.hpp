#pragma once
// Starting another program with an argument vector (never through a command shell), its
// standard input, output and error on the null device, and waiting for it to end.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/environment.hpp"

namespace vesk::platform {

struct Command {
  // A path, or a bare name looked up on the search path.
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment; nullopt: it inherits the program's environment.
  std::optional<Environment> environment;
  // Windows: start with CREATE_NO_WINDOW so a console program shows no console.
  bool no_window = false;

  bool operator==(const Command&) const = default;
};

// A started program. Dropping it without waiting leaves the program running.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Blocks until the program has ended and releases it (reaps it); the exit status is
  // discarded. Safe to call once.
  virtual void wait() = 0;
  // The system's process id.
  virtual long id() const = 0;
};

// Starts `command` with its standard streams on the null device. A program that can't be
// found or started gives the system's error (file not found, permission denied, ...).
std::expected<std::unique_ptr<ChildProcess>, std::error_code> start_process(const Command& command);

}  // namespace vesk::platform
