/*
 * Runs child processes with fork and exec, waits for them by polling against a steady-clock
 * deadline, and builds a private X server and session bus on top. Each server starts through
 * start_reporting, which gives the child the write end of a pipe and reads back the one line it
 * prints there. The bus is tried only after Xvfb has reported, and the public fields are filled
 * only after both have, so a half-started session doesn't count as ok.
 */
#include "session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace vesk::desktop::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> trayer_command() {
  return {"trayer",  "--edge",   "top", "--align",       "left", "--widthtype",
          "request", "--height", "32",  "--SetDockType", "false"};
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// `env` replaces the whole environment of the child, yet execvpe looks the program up in the PATH
// of this process, the same one on_path searches.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd, int keep_fd) {
  // Everything is made before the fork: the child only calls what is safe there.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
    }
    // Clears close-on-exec, in the child's copy of the descriptor only; without it the pipe from
    // start_reporting would close at the exec.
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Not a child of ours, or already reaped: nullopt comes at once, not after `limit`.
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

void end(pid_t pid) {
  // kill would take 0 or a negative pid as a process group or as every process; a server never
  // started still has -1 here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, 5s)) {
    ::kill(pid, SIGKILL);
    wait_exit(pid, 5s);
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

namespace {

// One line the child wrote to `fd`'s pipe, read within `limit`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string line;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < until) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      // End of file: no writer is left, so no newline can come, and a partial line is dropped.
      break;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  return std::nullopt;
}

// Starts a program that writes one line to the file descriptor named by its arguments
// (`make_args` gets the number), and reads that line.
std::optional<std::string> start_reporting(const std::function<std::vector<std::string>(int fd)>& make_args,
                                           pid_t& pid) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid = start(make_args(p[1]), {"PATH=/usr/bin:/bin"}, quiet, p[1]);
  ::close(quiet);
  ::close(p[1]);
  // The parent's write end has to be closed before this, or a child that dies early would give no
  // end of file and cost the full 20 seconds.
  auto line = read_line(p[0], 20s);
  ::close(p[0]);
  return line;
}

}  // namespace

PrivateSession::PrivateSession() {
  if (!on_path("Xvfb") || !on_path("dbus-daemon")) {
    why = "Xvfb or dbus-daemon is not installed";
    return;
  }
  auto number = start_reporting(
      [](int fd) {
        return std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fd), "-screen",
                                        "0",    "800x600x24", "-nolisten",        "tcp"};
      },
      xvfb_);
  if (!number) {
    why = "Xvfb didn't start";
    return;
  }
  auto address = start_reporting(
      [](int fd) {
        return std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                        "--print-address=" + std::to_string(fd)};
      },
      bus_);
  if (!address) {
    why = "dbus-daemon didn't start";
    return;
  }
  // Xvfb reports the bare number: "99" becomes ":99".
  display = ":" + *number;
  bus_address = *address;
}

PrivateSession::~PrivateSession() {
  // Also covers a constructor that returned early: a server that started but never reported has
  // its pid set and is ended here.
  end(bus_);
  end(xvfb_);
}

}  // namespace vesk::desktop::testing
