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
#include "session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebKit's helper processes outlive the program by a moment and may still be writing their caches
// (Mesa's shader cache) into its home: the folder goes once they let go of it, within a bound.
bool remove_when_let_go(const fs::path& dir) {
  for (int round = 0; round < 200; ++round) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}
using namespace vesk::desktop::testing;

struct Output {
  std::optional<int> status;
  std::string out, err;
};

// The program with `args`, in an environment that names no display and no session bus.
Output run_without_display(const std::vector<std::string>& args) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-options-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path out = dir / "out", err = dir / "err";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> all{VESK_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string home = "HOME=" + dir.string();
  std::vector<char*> envp{const_cast<char*>("PATH=/usr/bin:/bin"), home.data(),
                          const_cast<char*>("ASAN_OPTIONS=detect_leaks=0"), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  Output o;
  o.status = wait_exit(pid, 30s);
  if (!o.status) end(pid);
  o.out = read_file(out);
  o.err = read_file(err);
  fs::remove_all(dir);
  return o;
}

TEST(DesktopOptions, HelpVersionAndUnknownOptionsWithoutADisplay) {
  const Output help = run_without_display({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("Usage: quillforge-vesk [--background] [quillforge-vesk:LINK]\n")) << help.out;
  for (const char* option : {"--background", "--help", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.err, "");

  const Output version = run_without_display({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("Quillforge Vesk ")) << version.out;
  EXPECT_TRUE(version.out.ends_with("\n")) << version.out;
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;
  EXPECT_EQ(version.err, "");

  // An unknown option names itself, then the usage, on the error stream; the program doesn't start.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--no-such-option"}, std::vector<std::string>{"--background", "--no-such-option"}}) {
    const Output unknown = run_without_display(args);
    EXPECT_EQ(unknown.status, 2) << unknown.err;
    EXPECT_EQ(unknown.out, "");
    EXPECT_TRUE(unknown.err.starts_with("quillforge-vesk: unknown option --no-such-option\nUsage: ")) << unknown.err;
    EXPECT_EQ(unknown.err.find("couldn't start"), std::string::npos) << unknown.err;
  }

  // Without an option the start goes on, and without a display it fails as before.
  const Output plain = run_without_display({"--background"});
  EXPECT_EQ(plain.status, 101);
  EXPECT_NE(plain.err.find("Quillforge Vesk couldn't start: the display can't be opened"), std::string::npos)
      << plain.err;
}

TEST(DesktopSmoke, StartsShowsThePageHandsOverAndQuits) {
  PrivateSession session;
  if (!session.ok()) GTEST_SKIP() << session.why;

  const fs::path dir = fs::temp_directory_path() / ("vesk-smoke-" + std::to_string(::getpid()));
  ASSERT_TRUE(remove_when_let_go(dir)) << dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);

  vesk::fakes::FakeService service;
  const std::vector<std::string> env{
      "PATH=/usr/bin:/bin",
      "HOME=" + (dir / "home").string(),
      "XDG_CONFIG_HOME=" + (dir / "home" / ".config").string(),
      "XDG_DATA_HOME=" + (dir / "home" / ".local" / "share").string(),
      "XDG_CACHE_HOME=" + (dir / "home" / ".cache").string(),
      "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
      "DISPLAY=" + session.display,
      "DBUS_SESSION_BUS_ADDRESS=" + session.bus_address,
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
  EXPECT_NE(read_file(dir / "home" / ".config" / "mimeapps.list")
                .find("x-scheme-handler/quillforge-vesk=quillforge-vesk.desktop"),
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
  EXPECT_TRUE(remove_when_let_go(dir)) << dir;
}

}  // namespace
