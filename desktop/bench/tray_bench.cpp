// The desktop program as it sits in the tray for weeks: linked to the fake service with one
// fake Moonraker printer, started with --background under a private X server, session bus and a
// StatusNotifierItem host of its own, in a loopback-only network namespace. Each repeat is a
// fresh program:
//   hidden at start   PSS (smaps_rollup, summed over the program and every process it started)
//                     after --settle seconds hidden
//   show              "Show window" clicked in the tray menu until the window is mapped and its
//                     page has read the current state (get_state answered), twice
//   shown             PSS while the window shows
//   hidden again      PSS --settle seconds after the window was closed (hidden)
// Goals: hidden PSS at most 60 MiB in all; the window shows within 500 ms of the click.
//   tray_bench [--repeats 3] [--settle 15]

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include "agent/construct.hpp"
#include "bench_util.hpp"
#include "fake_tray_host.hpp"
#include "fakes/fake_printers.hpp"
#include "fakes/fake_service.hpp"
#include "session.hpp"
#include "store/config.hpp"
#include "store/secrets.hpp"
#include "x11_probe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vesk::desktop::testing;
using vesk::bench::Clock;

// The X11 probe finds the program's window by this exact title, so it must match the title the
// program sets or each show would end in the 10 s timeout.
constexpr const char* kTitle = "Quillforge Vesk";
// Given both to the fake service and to the program's secrets file; the two must be equal for the
// program to start as an already linked one.
constexpr const char* kToken = "tok-bench";
constexpr double kHiddenGoalMib = 60;
constexpr double kShowGoalMs = 500;

// Moves this process into an empty network namespace, which the programs it starts inherit. It
// needs root rights and must run before any other thread exists, because unshare moves only the
// calling thread; main therefore calls it before the first fake is built.
bool loopback_only_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = false;
  if (s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  }
  if (s >= 0) ::close(s);
  return up;
}

// Polls `probe` every `step` until it is true or `limit` has passed. The probe runs once more
// after the deadline, so a condition that came true during the last sleep still counts, and a zero
// limit still probes once.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (probe()) return true;
    std::this_thread::sleep_for(step);
  }
  return probe();
}

// The program and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> all{root};
  // The list is its own work queue: children go to its end and are visited later. With root 100,
  // children 101 and 102, and 103 below 101, it grows to 100, 101, 102, 103. It is walked by index
  // because push_back may move the elements.
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::error_code ec;
    // The kernel lists children per thread, so each task of a process has to be read; the main
    // thread's file alone would miss processes started from other threads.
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", all[i]), ec)) {
      std::istringstream in(vesk::bench::read_text((task.path() / "children").string()));
      for (pid_t child; in >> child;) all.push_back(child);
    }
  }
  return all;
}

// PSS divides each shared page among the processes that map it, so the sum over the tree doesn't
// count shared libraries twice, as a sum of RSS would. The kernel reports KiB: 61440 in all gives
// 60 MiB, just within the goal.
double tree_pss_mib(pid_t root) {
  long kib = 0;
  for (pid_t p : process_tree(root)) {
    kib += vesk::bench::status_field(vesk::bench::read_text(fmt::format("/proc/{}/smaps_rollup", p)), "Pss");
  }
  return static_cast<double>(kib) / 1024.0;
}

// The wall-clock time of a log line ("2027-01-04T01:20:40.176260Z ..."), in seconds.
std::optional<double> line_time(const std::string& line) {
  std::tm tm{};
  const char* rest = ::strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest || *rest != '.') return std::nullopt;
  // strptime stops at the dot, so strtod reads ".176260" and ends at the Z, giving 0.17626. timegm
  // takes the fields as UTC, which makes the result comparable with wall_now.
  const double fraction = std::strtod(rest, nullptr);
  return static_cast<double>(::timegm(&tm)) + fraction;
}

// The click is timed here and the page's read in the program's log, so both sides need the system
// clock; a steady clock couldn't be compared with log times.
double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The time of the first line holding `text` that was logged at `after` or later.
std::optional<double> logged_at(const fs::path& log, const std::string& text, double after) {
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) == std::string::npos) continue;
    auto t = line_time(line);
    if (t && *t >= after) return t;
  }
  return std::nullopt;
}

// The result points into `rows`. Callers that pass a temporary layout must use it within the same
// expression, as one_run does when it takes the id.
const MenuRow* row(const std::vector<MenuRow>& rows, const std::string& label_start) {
  for (const auto& r : rows)
    if (r.label.starts_with(label_start)) return &r;
  return nullptr;
}

struct Figures {
  double hidden_mib = 0, shown_mib = 0, hidden_again_mib = 0;
  std::vector<double> show_ms;
};

std::optional<Figures> one_run(const std::string& program, int settle, int run) {
  PrivateSession session;
  if (!session.ok()) {
    std::fprintf(stderr, "no private session: %s\n", session.why.c_str());
    return std::nullopt;
  }
  X11Probe x(session.display);
  FakeTrayHost host(session.bus_address, true);
  vesk::fakes::FakeMoonraker printer;
  vesk::fakes::FakeService service;
  service.set_printers(
      fmt::format(R"([{{"id":"p1","kind":"moonraker","name":"Voron","host":"127.0.0.1","port":{}}}])", printer.port()));
  service.set_token(kToken);
  const fs::path dir = vesk::bench::scratch_dir(fmt::format("tray-{}", run));
  // The settings folder and the token are both filed under a key made from the service's address,
  // so the fake service must exist before they can be written.
  const std::string key = vesk::agent::server_key(service.base_url());
  const fs::path config_dir = dir / "vesk" / "config" / key;
  fs::create_directories(config_dir);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  vesk::store::Config config;
  config.agent_id = "agent-1";
  config.account = vesk::api::Account{"Ada"};
  if (!vesk::store::save_config(config, config_dir / vesk::store::kConfigFileName) ||
      !vesk::store::FileStore(config_dir / vesk::store::kSecretsFileName).set(vesk::store::token_key(key), kToken)) {
    std::fprintf(stderr, "couldn't write the program's settings\n");
    return std::nullopt;
  }
  const fs::path log = dir / "program.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid =
      start({program, "--background"},
            {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
             "XDG_CONFIG_HOME=" + (dir / "home/.config").string(),
             "XDG_DATA_HOME=" + (dir / "home/.local/share").string(),
             "XDG_CACHE_HOME=" + (dir / "home/.cache").string(), "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
             "DISPLAY=" + session.display, "DBUS_SESSION_BUS_ADDRESS=" + session.bus_address,
             "QUILLFORGE_URL=" + service.base_url(), "QUILLFORGE_VESK_HOME=" + (dir / "vesk").string(),
             "QUILLFORGE_VESK_SECRETS=file", "QUILLFORGE_VESK_LOG=info,quillforge_vesk_lib=debug", "NO_COLOR=1"},
            fd);
  ::close(fd);
  // Stays empty unless the lambda below reaches its end, so a run that fails halfway gives no
  // figures at all.
  std::optional<Figures> result;
  auto fail = [&](const char* what) { std::fprintf(stderr, "run %d: %s\n%s\n", run, what, read_file(log).c_str()); };
  // The steps run in a lambda called on the spot: `return fail(...)` leaves only the lambda, and
  // the clean-up after it runs for failed and finished runs alike.
  [&] {
    auto item = host.registration(1, 60s);
    if (!item) return fail("the tray icon wasn't registered");
    if (!eventually([&] { return row(host.layout(*item), "Voron: ready") != nullptr; }, 60s, 100ms))
      return fail("the printer didn't get ready");
    const int show_id = row(host.layout(*item), "Show window")->id;
    Figures f;
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    f.hidden_mib = tree_pss_mib(pid);
    for (int show = 0; show < 2; ++show) {
      // Taken before the click is sent, so the time the click needs to reach the menu is part of
      // the figure.
      const double clicked = wall_now();
      if (!host.click(*item, show_id)) return fail("the click didn't reach the menu");
      double mapped = 0;
      if (!eventually(
              [&] {
                if (!x.viewable(kTitle)) return false;
                mapped = wall_now();
                return true;
              },
              10s, 2ms))
        return fail("the window didn't show");
      std::optional<double> state;
      if (!eventually(
              [&] {
                // Only lines from the click onwards count; otherwise the second show would find
                // the get_state line of the first.
                state = logged_at(log, "ui command get_state", clicked);
                return state.has_value();
              },
              10s, 5ms))
        return fail("the page didn't read the state");
      // The show is done when the later of the two has happened. Clicked at 100.000 s, state read
      // at 100.260 and mapped at 100.310 gives 310 ms. The state's time comes from the log line,
      // so the 5 ms polling doesn't add to it.
      f.show_ms.push_back((std::max(mapped, *state) - clicked) * 1000);
      std::this_thread::sleep_for(std::chrono::seconds(show == 0 ? settle : 1));
      if (show == 0) f.shown_mib = tree_pss_mib(pid);
      if (!x.request_close(kTitle) || !eventually([&] { return !x.viewable(kTitle); }, 10s, 10ms))
        return fail("the window didn't hide");
      // Waits until only the program itself is left, so the second show has to start the page's
      // processes anew and the last hidden figure doesn't include any that are still ending.
      if (!eventually([&] { return process_tree(pid).size() == 1; }, 20s, 50ms))
        return fail("the WebKit processes didn't end");
      std::this_thread::sleep_for(1s);
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    f.hidden_again_mib = tree_pss_mib(pid);
    result = f;
  }();
  // The program ends before its service and its folder go away, so it doesn't run on without them.
  end(pid);
  service.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 3, settle = 15;
  // Options are read in pairs, so a last option without a value is ignored. A value that isn't a
  // number reads as 0 and is raised to 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repeats") == 0) repeats = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--settle") == 0) settle = std::max(1, std::atoi(argv[i + 1]));
  }
  if (!loopback_only_network()) {
    std::fprintf(stderr, "tray_bench needs a network namespace of its own (run it as root)\n");
    return 1;
  }
  std::vector<double> hidden, shown, hidden_again, first_show, second_show;
  for (int r = 0; r < repeats; ++r) {
    auto f = one_run(VESK_PROGRAM, settle, r + 1);
    // One failed run ends the bench without printing figures for the runs before it.
    if (!f) return 1;
    hidden.push_back(f->hidden_mib);
    shown.push_back(f->shown_mib);
    hidden_again.push_back(f->hidden_again_mib);
    // A run that gives figures has passed both rounds, so `show_ms` holds exactly two entries
    // here.
    first_show.push_back(f->show_ms[0]);
    second_show.push_back(f->show_ms[1]);
  }
  std::printf("tray: a linked program with one printer, %d runs, %d s settle\n", repeats, settle);
  using vesk::bench::print_row;
  print_row(fmt::format("PSS hidden at start (goal <= {:.0f})", kHiddenGoalMib), hidden, "MiB", 1);
  print_row(fmt::format("PSS hidden after show and hide (goal <= {:.0f})", kHiddenGoalMib), hidden_again, "MiB", 1);
  print_row("PSS while shown", shown, "MiB", 1);
  print_row(fmt::format("first show, click to state (goal <= {:.0f})", kShowGoalMs), first_show, "ms", 0);
  print_row(fmt::format("second show, click to state (goal <= {:.0f})", kShowGoalMs), second_show, "ms", 0);
  // The goals are judged by the worst run: hidden figures of 55, 58 and 61 MiB miss the goal of
  // 60. The verdict is only printed; the exit status stays 0 either way.
  const auto worst = [](const std::vector<double>& v) { return vesk::bench::summarize(v).max; };
  const bool met = worst(hidden) <= kHiddenGoalMib && worst(hidden_again) <= kHiddenGoalMib &&
                   worst(first_show) <= kShowGoalMs && worst(second_show) <= kShowGoalMs;
  std::printf("  goals %s (every run)\n", met ? "met" : "NOT met");
  return 0;
}
