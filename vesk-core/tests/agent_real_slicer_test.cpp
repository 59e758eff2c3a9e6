// Real slicers as Debian packages them (prusa-slicer, cura): found through their own desktop
// entries by the agent's detection over the real environment, then an "open" job from the fake
// service downloaded and handed to the real program by the real opener, under a private X
// server. The started slicer's command line is read from /proc, then the slicer is ended.
//
// The test sets DISPLAY and HOME for the slicers it starts; ctest runs every test in a process
// of its own, so no other thread reads the environment meanwhile.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/construct.hpp"
#include "agent/lifecycle.hpp"
#include "agent_linked_fixture.hpp"
#include "agent_scan_stub.hpp"
#include "fakes/fake_service.hpp"
#include "launcher.hpp"
#include "platform/registry.hpp"
#include "rt/task.hpp"
#include "slicers.hpp"
#include "store/config.hpp"
#include "store/secrets.hpp"

using namespace std::chrono_literals;
using namespace vesk;
using vesk::agent::testing::eventually;
namespace fs = std::filesystem;

namespace {

struct Package {
  api::Slicer slicer;
  const char* wire;     // the slicer as the service names it
  const char* entry;    // the package's desktop entry
  const char* program;  // the program it runs
  const char* display;  // in the notice
};

constexpr Package kPackages[] = {
    {api::Slicer::prusaslicer, "prusaslicer", "/usr/share/applications/PrusaSlicer.desktop", "/usr/bin/prusa-slicer",
     "PrusaSlicer"},
    {api::Slicer::cura, "cura", "/usr/share/applications/com.ultimaker.cura.desktop", "/usr/bin/cura",
     "UltiMaker Cura"},
};

// A small closed solid, so the slicers load it rather than end on an empty model.
std::string tetrahedron_stl() {
  const int v[4][3] = {{0, 0, 0}, {20, 0, 0}, {0, 20, 0}, {0, 0, 20}};
  const int faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  std::string s = "solid part\n";
  for (const auto& f : faces) {
    s += " facet normal 0 0 0\n  outer loop\n";
    for (int i : f) s += fmt::format("   vertex {} {} {}\n", v[i][0], v[i][1], v[i][2]);
    s += "  endloop\n endfacet\n";
  }
  return s + "endsolid part\n";
}

bool on_path(const std::string& program) {
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A private X server; it writes its display number to a pipe.
struct Xvfb {
  pid_t pid = -1;
  std::optional<std::string> display;

  Xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::fcntl(fds[1], F_SETFD, 0);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    const auto until = std::chrono::steady_clock::now() + 20s;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < until) {
      char c;
      const ssize_t n = ::read(fds[0], &c, 1);
      if (n == 1 && c == '\n') {
        display = ":" + line;
        break;
      }
      if (n == 1) line += c;
      if (n == 0) break;
      if (n < 0) std::this_thread::sleep_for(10ms);
    }
    ::close(fds[0]);
  }
  ~Xvfb() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

std::vector<std::string> cmdline_of(pid_t pid) {
  const std::string raw = read_all(fmt::format("/proc/{}/cmdline", pid));
  std::vector<std::string> words;
  std::string word;
  for (char c : raw) {
    if (c == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

// The parent's pid of a process, from /proc/{pid}/stat (after the command's closing paren).
std::optional<pid_t> parent_of(pid_t pid) {
  const std::string stat = read_all(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (parent_of(pid) == parent) out.push_back(pid);
  }
  return out;
}

// The running child of this test whose command line ends with `program` and `file`; a script
// shows as its interpreter followed by the script's path.
std::optional<pid_t> started_slicer(const std::string& program, const std::string& file) {
  for (pid_t pid : children_of(::getpid())) {
    const auto words = cmdline_of(pid);
    if (words.size() >= 2 && words[words.size() - 2] == program && words.back() == file) return pid;
  }
  return std::nullopt;
}

// Ends a slicer and whatever it started, by their ids; the opener's waiting thread reaps it.
void end_slicer(pid_t pid) {
  for (pid_t child : children_of(pid)) ::kill(child, SIGKILL);
  ::kill(pid, SIGTERM);
  if (!eventually([&] { return !fs::exists(fmt::format("/proc/{}", pid)); }, 5s)) {
    ::kill(pid, SIGKILL);
    eventually([&] { return !fs::exists(fmt::format("/proc/{}", pid)); }, 5s);
  }
}

bool reported(const fakes::FakeService& svc, const std::string& needle) {
  for (const auto& body : svc.report_bodies())
    if (body.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(RealSlicers, OpenJobStartsTheInstalledSlicerOnTheDownloadedFile) {
  std::vector<Package> installed;
  for (const auto& p : kPackages) {
    if (fs::exists(p.entry) && fs::exists(p.program)) {
      installed.push_back(p);
    } else {
      std::cout << "[ note ] " << p.program << " is not installed; its case is left out\n";
    }
  }
  if (installed.empty())
    GTEST_SKIP() << "neither prusa-slicer nor cura is installed (scripts/setup --tests installs them)";
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";

  const fs::path dir = fs::temp_directory_path() / fmt::format("vesk-real-slicer-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  Xvfb x;
  ASSERT_TRUE(x.display) << "Xvfb didn't start";
  // What the slicers get: the private display, and a home folder of their own for the settings
  // they write at start.
  ::setenv("DISPLAY", x.display->c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "home/.config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "home/.cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "home/.local/share").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  // Each package's own desktop entry is what finds it.
  for (const auto& p : installed) {
    EXPECT_EQ(slicers::find_in_desktop_entries(p.slicer, platform::process_env()),
              std::optional<launcher::LaunchTarget>(launcher::Executable{p.program}))
        << p.entry;
  }

  fakes::FakeService svc;
  svc.set_token("tok-real");
  svc.set_printers("[]");
  agent::AgentOptions o;
  o.server = svc.base_url();
  o.version = "1.0.0";
  o.device_name = "desk";
  o.opener = std::make_shared<launcher::SystemOpener>();
  o.secrets = std::make_shared<store::FileStore>(dir / "secrets.json");
  o.env = platform::env_from({{"QUILLFORGE_VESK_HOME", (dir / "vesk").string()}});
  o.environment_sources = {platform::system_registry(), platform::process_env()};
  o.timings = agent::testing::short_timings();
  o.timings.report_settle = 10ms;
  o.timings.report_interval_start = 200ms;
  const auto key = agent::server_key(o.server);
  ASSERT_TRUE(o.secrets->set(store::token_key(key), "tok-real"));
  store::Config config;
  config.agent_id = "agent-1";
  config.account = api::Account{"Ada"};
  fs::create_directories(dir / "vesk/config" / key);
  ASSERT_TRUE(store::save_config(config, dir / "vesk/config" / key / store::kConfigFileName));

  auto made = agent::new_agent(std::move(o));
  ASSERT_TRUE(made) << made.error();
  auto a = *made;
  a->scan_sources = agent::testing::stub_scan_sources();  // never the machine's own network
  // Detected at construction. Slicers this machine has from elsewhere (a Flatpak, an
  // AppImage) may show too.
  const auto have = a->state_tx.borrow().slicers;
  for (const auto& p : installed) {
    EXPECT_NE(std::find(have.begin(), have.end(), p.slicer), have.end()) << p.display;
  }

  auto notices = agent::subscribe_notices(*a);
  agent::start_agent(a);
  ASSERT_TRUE(svc.wait_for_event_connections(1, 10s));
  for (const auto& p : installed) {
    const std::string id = std::string("open-") + p.wire;
    svc.add_job({.id = id,
                 .action = "open",
                 .slicer = p.wire,
                 .file_name = "part.stl",
                 .file_format = "stl",
                 .file_bytes = tetrahedron_stl()});
    svc.push_event("job", fmt::format(R"({{"jobId":"{}"}})", id));
    EXPECT_TRUE(eventually([&] { return reported(svc, "{\"id\":\"" + id + "\",\"status\":\"handed_off\""); }, 20s))
        << p.program;

    const fs::path file = a->paths.cache_dir / "jobs" / id / "part.stl";
    EXPECT_EQ(read_all(file), tetrahedron_stl());
    std::optional<pid_t> pid;
    EXPECT_TRUE(eventually([&] { return (pid = started_slicer(p.program, file.string())).has_value(); }, 10s))
        << p.program << " isn't running on " << file;
    if (pid) {
      // Alive on the private display, not a process that already gave up.
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(started_slicer(p.program, file.string())) << p.program << " ended at once";
      end_slicer(*pid);
    }
    bool opened = false;
    for (int i = 0; i < 10 && !opened; ++i) {
      auto n = notices.recv(rt::CancellationToken{}, 5s);
      if (!n) break;
      opened = n->title == fmt::format("Opened in {}", p.display) && n->body == "part.stl";
    }
    EXPECT_TRUE(opened) << p.display;
  }
  // The report tells the service about them.
  EXPECT_TRUE(eventually([&] {
    for (const auto& body : svc.report_bodies()) {
      const auto at = body.find("\"slicers\":[");
      if (at == std::string::npos) continue;
      const std::string list = body.substr(at, body.find(']', at) - at);
      bool all = true;
      for (const auto& p : installed) all = all && list.find(fmt::format("\"{}\"", p.wire)) != std::string::npos;
      if (all) return true;
    }
    return false;
  })) << "no report lists the installed slicers";

  agent::stop_agent(*a);
  a.reset();
  svc.stop();
  EXPECT_TRUE(rt::wait_for_no_tasks(15s)) << "tasks still running: " << rt::live_tasks();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
