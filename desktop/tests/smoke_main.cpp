// The whole program under a private X server and D-Bus session, against the fake service: the
// page loads and calls the program, the deep-link handler is registered, a second launch hands
// over and ends, and the program ends cleanly when the session asks it to.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A child process; `out_fd` gets its standard output and error unless it is -1.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd,
            int keep_fd = -1) {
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
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status once the child ends within `limit`; nullopt when it doesn't.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

void end(pid_t pid) {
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
      break;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  return std::nullopt;
}

bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(DesktopSmoke, StartsShowsThePageHandsOverAndQuits) {
  if (!on_path("Xvfb") || !on_path("dbus-daemon")) GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";

  const fs::path dir = fs::temp_directory_path() / ("vesk-smoke-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);

  // A private X server; it writes its display number to the pipe.
  int xpipe[2];
  ASSERT_EQ(::pipe2(xpipe, O_CLOEXEC), 0);
  pid_t xvfb = start({"Xvfb", "-displayfd", std::to_string(xpipe[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                     {"PATH=/usr/bin:/bin"}, ::open("/dev/null", O_WRONLY | O_CLOEXEC), xpipe[1]);
  ::close(xpipe[1]);
  auto display = read_line(xpipe[0], 20s);
  ::close(xpipe[0]);
  if (!display) {
    end(xvfb);
    GTEST_SKIP() << "Xvfb didn't start";
  }

  // A private session bus.
  int bpipe[2];
  ASSERT_EQ(::pipe2(bpipe, O_CLOEXEC), 0);
  pid_t bus = start({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(bpipe[1])},
                    {"PATH=/usr/bin:/bin"}, ::open("/dev/null", O_WRONLY | O_CLOEXEC), bpipe[1]);
  ::close(bpipe[1]);
  auto address = read_line(bpipe[0], 20s);
  ::close(bpipe[0]);
  if (!address) {
    end(bus);
    end(xvfb);
    GTEST_SKIP() << "dbus-daemon didn't start";
  }

  vesk::fakes::FakeService service;
  const std::vector<std::string> env{
      "PATH=/usr/bin:/bin",
      "HOME=" + (dir / "home").string(),
      "XDG_CONFIG_HOME=" + (dir / "home" / ".config").string(),
      "XDG_DATA_HOME=" + (dir / "home" / ".local" / "share").string(),
      "XDG_CACHE_HOME=" + (dir / "home" / ".cache").string(),
      "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
      "DISPLAY=:" + *display,
      "DBUS_SESSION_BUS_ADDRESS=" + *address,
      "QUILLFORGE_URL=" + service.base_url() + "/",
      "QUILLFORGE_VESK_HOME=" + (dir / "vesk").string(),
      "QUILLFORGE_VESK_SECRETS=file",
      "QUILLFORGE_VESK_LOG=info,quillforge_vesk_lib=debug",
      "NO_COLOR=1",
      "ASAN_OPTIONS=detect_leaks=0",
  };

  const fs::path log = dir / "program.log";
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t program = start({VESK_PROGRAM}, env, log_fd);
  ::close(log_fd);

  // The page was served, ran its module and called get_state through the bridge.
  EXPECT_TRUE(wait_for_text(log, "page loaded: vesk-ui://localhost/index.html", 60s)) << read_file(log);
  EXPECT_TRUE(wait_for_text(log, "ui command get_state", 30s)) << read_file(log);

  const fs::path entry = dir / "home" / ".local" / "share" / "applications" / "quillforge-vesk.desktop";
  EXPECT_NE(read_file(entry).find("MimeType=x-scheme-handler/quillforge-vesk;"), std::string::npos);
  EXPECT_NE(read_file(dir / "home" / ".config" / "mimeapps.list").find("x-scheme-handler/quillforge-vesk=quillforge-vesk.desktop"),
            std::string::npos);
  // Not linked: start at login is left alone.
  EXPECT_FALSE(fs::exists(dir / "home" / ".config" / "autostart" / "quillforge-vesk.desktop"));

  // A second launch hands its arguments to the running program and ends.
  const fs::path second_log = dir / "second.log";
  int second_fd = ::open(second_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t second = start({VESK_PROGRAM, "quillforge-vesk://open"}, env, second_fd);
  ::close(second_fd);
  auto second_status = wait_exit(second, 30s);
  if (!second_status) end(second);
  EXPECT_EQ(second_status, 0) << read_file(second_log);
  EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the first program ended:\n" << read_file(log);

  // The session's stop signal ends the program as Quit does: exit status 0.
  ::kill(program, SIGTERM);
  auto status = wait_exit(program, 30s);
  if (!status) end(program);
  EXPECT_EQ(status, 0) << read_file(log);

  service.stop();
  end(bus);
  end(xvfb);
  fs::remove_all(dir);
}

}  // namespace
