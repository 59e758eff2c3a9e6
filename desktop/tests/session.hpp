#pragma once
// What the whole-program tests run the program in: child processes, a private X server (Xvfb,
// display chosen by -displayfd) and a private session bus, and waits bounded in time.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::desktop::testing {

bool on_path(const std::string& program);

// trayer, an X11 system tray, at the top left, as wide as its icons ask, as a plain window.
std::vector<std::string> trayer_command();

// A child process in its own process group; `out_fd` gets its standard output and error unless
// it is -1; `keep_fd` stays open in the child.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd, int keep_fd = -1);
// The exit status once the child ends within `limit`; nullopt when it doesn't.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);
// Ends the child (SIGTERM, then SIGKILL) and reaps it.
void end(pid_t pid);

std::string read_file(const std::filesystem::path& p);
bool wait_for_text(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit);

// Xvfb and dbus-daemon of the test's own; empty fields when they couldn't start.
class PrivateSession {
 public:
  PrivateSession();
  ~PrivateSession();
  PrivateSession(const PrivateSession&) = delete;
  PrivateSession& operator=(const PrivateSession&) = delete;

  bool ok() const { return !display.empty() && !bus_address.empty(); }
  std::string display;      // ":N"
  std::string bus_address;  // the session bus's address
  std::string why;          // what didn't start

 private:
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
};

}  // namespace vesk::desktop::testing
