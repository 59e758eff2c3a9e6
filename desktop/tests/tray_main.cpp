// The whole program's tray under a private X server and session bus, with the fake service and
// a fake Moonraker printer: a StatusNotifierItem read by a watcher and host of the test's own
// (tooltip, title, menu, clicks, a double click, the watcher going away and coming back), the
// X11 system tray of trayer, the StatusNotifierItem tray of gtk-sni-tray, and no tray host at
// all, where closing the window ends the program. Screenshots go to build/tray-artifacts/.
//
// The linked program looks for printers on the network, so the test runs in a network namespace
// of its own with nothing but loopback (it skips where one can't be made).

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "agent/construct.hpp"
#include "fake_tray_host.hpp"
#include "fakes/fake_printers.hpp"
#include "fakes/fake_service.hpp"
#include "session.hpp"
#include "store/config.hpp"
#include "store/secrets.hpp"
#include "x11_probe.hpp"

namespace vesk::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool g_private_network = false;
constexpr const char* kTitle = "Quillforge Vesk";
constexpr const char* kToken = "tok-tray";

bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (probe()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return probe();
}

fs::path artifacts() {
  const char* dir = std::getenv("VESK_TRAY_ARTIFACTS");
  fs::path out = dir && *dir ? fs::path(dir) : fs::path(VESK_SOURCE_DIR) / "build" / "tray-artifacts";
  fs::create_directories(out);
  return out;
}

// The program in its own home, linked to the fake service, with one Moonraker printer that
// prints at 42.5 %.
class Program {
 public:
  // `printing`: the printer prints at 42.5 %; else it is ready for a job.
  explicit Program(const PrivateSession& session, bool printing = true) : session_(session) {
    dir_ = fs::temp_directory_path() / fmt::format("vesk-tray-{}-{}", ::getpid(), ++runs_);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    if (printing) {
      printer_.set_objects_json(
          R"({"webhooks":{"state":"ready"},"print_stats":{"state":"printing","filename":"benchy.gcode","print_duration":3000.0,"message":""},"virtual_sdcard":{"progress":0.425}})");
    }
    service_.set_printers("[" + printer_json() + "]");
    service_.set_token(kToken);
    const std::string key = agent::server_key(service_.base_url());
    const fs::path config_dir = dir_ / "vesk" / "config" / key;
    fs::create_directories(config_dir);
    store::Config config;
    config.agent_id = "agent-1";
    config.account = api::Account{"Ada"};
    EXPECT_TRUE(store::save_config(config, config_dir / store::kConfigFileName));
    EXPECT_TRUE(store::FileStore(config_dir / store::kSecretsFileName).set(store::token_key(key), kToken));
    log_ = dir_ / "program.log";
  }

  ~Program() {
    end(pid_);
    service_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> env() const {
    return {
        "PATH=/usr/bin:/bin",
        "HOME=" + (dir_ / "home").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "home" / ".config").string(),
        "XDG_DATA_HOME=" + (dir_ / "home" / ".local" / "share").string(),
        "XDG_CACHE_HOME=" + (dir_ / "home" / ".cache").string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
        "DISPLAY=" + session_.display,
        "DBUS_SESSION_BUS_ADDRESS=" + session_.bus_address,
        "QUILLFORGE_URL=" + service_.base_url() + "/",
        "QUILLFORGE_VESK_HOME=" + (dir_ / "vesk").string(),
        "QUILLFORGE_VESK_SECRETS=file",
        "QUILLFORGE_VESK_LOG=info,quillforge_vesk_lib=debug",
        "NO_COLOR=1",
        "ASAN_OPTIONS=detect_leaks=0",
    };
  }

  void start() {
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = testing::start({VESK_PROGRAM}, env(), fd);
    ::close(fd);
  }
  // A second launch without arguments: the running program brings its window up.
  void launch_again() {
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t second = testing::start({VESK_PROGRAM}, env(), quiet);
    ::close(quiet);
    if (!wait_exit(second, 30s)) end(second);
  }
  bool logged(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return wait_for_text(log_, text, limit);
  }
  std::string log() const { return read_file(log_); }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto status = wait_exit(pid_, limit);
    if (status) pid_ = -1;
    return status;
  }
  fakes::FakeService& service() { return service_; }
  pid_t pid() const { return pid_; }
  const fs::path& dir() const { return dir_; }
  std::string printer_json() const {
    return fmt::format(R"({{"id":"p1","kind":"moonraker","name":"Voron","host":"127.0.0.1","port":{}}})",
                       printer_.port());
  }

 private:
  static inline int runs_ = 0;
  const PrivateSession& session_;
  fs::path dir_;
  fs::path log_;
  fakes::FakeService service_;
  fakes::FakeMoonraker printer_;
  pid_t pid_ = -1;
};

const MenuRow* row(const std::vector<MenuRow>& rows, const std::string& label_start) {
  for (const auto& r : rows)
    if (r.label.starts_with(label_start)) return &r;
  return nullptr;
}

std::vector<std::string> labels(const std::vector<MenuRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.type == "separator" ? "-" : r.label);
  return out;
}

// GTK reports a broken call order as a "-CRITICAL **" line and goes on; a user who sees one in the
// terminal reads it as a crash, so no run of the program may print one. WebKit's own web process
// is left out: in the test's private session it has no accessibility bus, and on a loaded machine
// it says so as a critical of its closed D-Bus connection.
void expect_no_criticals(const std::string& log) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("-CRITICAL **") == std::string::npos || line.starts_with("(WebKitWebProcess:")) continue;
    ADD_FAILURE() << line << "\n" << log;
    return;
  }
}

#define NEEDS(cond, why)              \
  do {                                \
    if (!(cond)) GTEST_SKIP() << why; \
  } while (0)

TEST(SniTray, TooltipTitleMenuClicksDoubleClickAndAWatcherThatComesBack) {
  NEEDS(g_private_network, "no network namespace of the test's own");
  PrivateSession session;
  NEEDS(session.ok(), session.why);
  X11Probe x(session.display);
  ASSERT_TRUE(x.ok());
  FakeTrayHost host(session.bus_address, true);
  Program program(session);
  program.start();

  auto item = host.registration(1, 60s);
  ASSERT_TRUE(item) << program.log();
  EXPECT_TRUE(program.logged("quillforge_vesk_lib::tray: the icon shows in a StatusNotifierItem host"));
  // The target names the module once; the message doesn't repeat it.
  EXPECT_EQ(program.log().find("tray: tray: "), std::string::npos) << program.log();

  // The tooltip names the printing printer; the title and the label beside the icon carry its
  // progress.
  auto tooltip = [&]() -> std::string {
    GVariant* v = host.property(*item, "ToolTip");
    if (!v) return "";
    const char* title = nullptr;
    g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string t = title ? title : "";
    g_variant_unref(v);
    return t;
  };
  ASSERT_TRUE(eventually([&] { return tooltip().starts_with("Voron: printing 43%"); }, 40s)) << tooltip() << "\n"
                                                                                             << program.log();
  EXPECT_EQ(tooltip(), "Voron: printing 43%, 1 h 7 min left");
  EXPECT_EQ(host.string_property(*item, "Title"), "43%");
  EXPECT_EQ(host.string_property(*item, "XAyatanaLabel"), "43%");
  EXPECT_EQ(host.string_property(*item, "Menu"), "/MenuBar");
  EXPECT_EQ(host.string_property(*item, "Status"), "Active");
  EXPECT_EQ(host.string_property(*item, "Category"), "ApplicationStatus");
  GVariant* is_menu = host.property(*item, "ItemIsMenu");
  ASSERT_TRUE(is_menu);
  EXPECT_TRUE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);
  GVariant* pixmaps = host.property(*item, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  std::vector<int> sizes;
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    EXPECT_EQ(g_variant_n_children(bytes), static_cast<gsize>(w) * static_cast<gsize>(h) * 4);
    sizes.push_back(w);
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64, 128}));

  // The menu as the host reads it.
  ASSERT_TRUE(eventually([&] { return row(host.layout(*item), "Linked as Ada") != nullptr; })) << program.log();
  const auto first = host.layout(*item);
  EXPECT_EQ(labels(first), (std::vector<std::string>{"Linked as Ada", "-", "Voron: printing 43%, 1 h 7 min left", "-",
                                                     "Open Printers page", "Add a printer…", "Look for printers again",
                                                     "-", "Start at login", "Show window", "Unlink this computer", "-",
                                                     "Quit Quillforge Vesk"}));
  EXPECT_FALSE(row(first, "Linked as Ada")->enabled);
  EXPECT_EQ(row(first, "Start at login")->toggle_type, "checkmark");
  const int show_id = row(first, "Show window")->id;

  // A single click is the host's own (it opens the menu; a right click asks for a context
  // menu): the window stays hidden. The host's activation, its double click, shows it.
  EXPECT_FALSE(x.viewable(kTitle));
  ASSERT_TRUE(host.call(*item, "ContextMenu"));
  ASSERT_TRUE(host.call(*item, "SecondaryActivate"));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(x.viewable(kTitle));
  ASSERT_TRUE(host.call(*item, "Activate"));
  EXPECT_TRUE(eventually([&] { return x.viewable(kTitle); }));

  // With a host, closing the window hides it.
  ASSERT_TRUE(x.request_close(kTitle));
  EXPECT_TRUE(eventually([&] { return !x.viewable(kTitle); }));
  EXPECT_TRUE(program.running());

  // A printer added: the items keep their numbers, so a click sent for the menu the host drew
  // before the change still reaches "Show window".
  host.clear_menu_signals();
  program.service().push_event("printer.add",
                               R"({"printer":{"id":"p2","kind":"bambu_connect","name":"Shop_2","serial":"S2"}})");
  ASSERT_TRUE(eventually([&] { return row(host.layout(*item), "Shop__2: ") != nullptr; })) << program.log();
  const auto second = host.layout(*item);
  for (const auto& before : first) {
    if (before.type == "separator") continue;
    const MenuRow* now = row(second, before.label.substr(0, before.label.find(':')));
    ASSERT_TRUE(now) << before.label;
    EXPECT_EQ(now->id, before.id) << before.label;
  }
  EXPECT_EQ(host.menu_signals().front(), "LayoutUpdated");
  ASSERT_TRUE(host.click(*item, show_id));
  EXPECT_TRUE(eventually([&] { return x.viewable(kTitle); }));
  ASSERT_TRUE(x.request_close(kTitle));
  EXPECT_TRUE(eventually([&] { return !x.viewable(kTitle); }));

  // A change of one item's flags is a property update of that item, not a new layout.
  const int scan_id = row(second, "Look for printers again")->id;
  ASSERT_TRUE(eventually([&] { return row(host.layout(*item), "Look for printers again")->enabled; }, 30s));
  host.clear_menu_signals();
  program.service().push_event("scan", "{}");
  ASSERT_TRUE(eventually([&] { return !row(host.layout(*item), "Look for printers again")->enabled; }));
  ASSERT_TRUE(eventually([&] { return !host.menu_signals().empty(); }));
  EXPECT_EQ(host.menu_signals().front(), fmt::format("ItemsPropertiesUpdated {}", scan_id));

  // The watcher goes away (a panel restart): no host shows the icon, so closing would quit;
  // when it comes back, the item registers again and closing hides again.
  host.watcher_down();
  EXPECT_TRUE(program.logged("quillforge_vesk_lib::tray: no tray host; closing the window ends the program"))
      << program.log();
  host.watcher_up();
  EXPECT_EQ(host.registration(2, 20s), item);
  EXPECT_TRUE(program.logged("quillforge_vesk_lib::tray: a tray host appeared; closing the window hides it again"))
      << program.log();
  ASSERT_TRUE(host.call(*item, "Activate"));
  EXPECT_TRUE(eventually([&] { return x.viewable(kTitle); }));
  ASSERT_TRUE(x.request_close(kTitle));
  EXPECT_TRUE(eventually([&] { return !x.viewable(kTitle); }));
  EXPECT_TRUE(program.running());

  // Quit from the menu.
  ASSERT_TRUE(host.click(*item, row(second, "Quit Quillforge Vesk")->id));
  EXPECT_EQ(program.wait(30s), 0) << program.log();
  expect_no_criticals(program.log());
}

TEST(NoTrayHost, ClosingTheWindowStopsTheAgentAndEndsWithZero) {
  NEEDS(g_private_network, "no network namespace of the test's own");
  PrivateSession session;
  NEEDS(session.ok(), session.why);
  X11Probe x(session.display);
  ASSERT_TRUE(x.ok());
  FakeTrayHost bus_only(session.bus_address, false);  // no watcher, and no X11 tray either
  Program program(session);
  program.start();
  ASSERT_TRUE(program.service().wait_for_event_connections(1, 60s)) << program.log();
  ASSERT_TRUE(program.logged("quillforge_vesk_lib::tray: no tray host; closing the window ends the program"))
      << program.log();

  program.launch_again();
  ASSERT_TRUE(eventually([&] { return x.viewable(kTitle); })) << program.log();
  ASSERT_TRUE(x.request_close(kTitle));
  EXPECT_EQ(program.wait(30s), 0) << program.log();
  const std::string log = program.log();
  EXPECT_NE(log.find("quit: the agent is stopped"), std::string::npos) << log;
  const std::string hostless = "quillforge_vesk_lib::tray: no tray host";
  const auto first = log.find(hostless);
  EXPECT_EQ(log.find(hostless, first + 1), std::string::npos) << "said more than once:\n" << log;
  expect_no_criticals(log);
}

// A tray host of the desktop's own, started before the program and ended with the test.
// trayer drawn dark, so the screenshots show the icon on a panel.
std::vector<std::string> tinted_trayer() {
  auto args = trayer_command();
  args.insert(args.end(), {"--tint", "0x2b2b2b", "--transparent", "true", "--alpha", "0"});
  return args;
}

class HostProgram {
 public:
  HostProgram(const PrivateSession& session, std::vector<std::string> args) {
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = testing::start(args,
                          {"PATH=/usr/bin:/bin", "HOME=/tmp", "DISPLAY=" + session.display,
                           "DBUS_SESSION_BUS_ADDRESS=" + session.bus_address},
                          quiet);
    ::close(quiet);
  }
  ~HostProgram() { end(pid_); }
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

 private:
  pid_t pid_ = -1;
};

// Hovers over the icon until a tooltip shows, and keeps a picture of the tray and the tooltip.
// A tray that has not drawn the icon yet shows no tooltip for a pointer that came too early: the
// pointer leaves and comes again until one shows.
void hover_and_keep(X11Probe& x, const Box& icon, const PrivateSession& session, const std::string& name) {
  bool shown = false;
  for (int round = 0; round < 15 && !shown; ++round) {
    ASSERT_TRUE(pointer(icon.x + icon.width + 200, icon.y + icon.height + 200, 0, 0, session.display));
    ASSERT_TRUE(pointer(icon.x + icon.width / 2, icon.y + icon.height / 2, 0, 0, session.display));
    shown = eventually([&] { return !x.popups().empty(); }, 2s);
  }
  EXPECT_TRUE(shown) << "no tooltip";
  std::this_thread::sleep_for(300ms);  // drawn, not only mapped
  const fs::path file = artifacts() / (name + ".png");
  EXPECT_TRUE(screenshot(session.display, {0, 0, 480, 140}, file.string())) << file;
}

TEST(XembedTray, IconTooltipMenuAndDoubleClickInTrayer) {
  NEEDS(g_private_network, "no network namespace of the test's own");
  NEEDS(on_path("trayer") && on_path("xdotool") && on_path("import"), "trayer, xdotool or ImageMagick is missing");
  PrivateSession session;
  NEEDS(session.ok(), session.why);
  X11Probe x(session.display);
  ASSERT_TRUE(x.ok());
  FakeTrayHost bus_only(session.bus_address, false);  // a bus, but no StatusNotifierWatcher
  HostProgram trayer(session, tinted_trayer());
  Program program(session);
  program.start();
  ASSERT_TRUE(program.logged("quillforge_vesk_lib::tray: the icon shows in the X11 system tray", 60s)) << program.log();
  std::vector<Box> icons;
  ASSERT_TRUE(eventually([&] {
    icons = x.small_windows("quillforge-vesk", 64);
    return !icons.empty();
  }));
  const Box icon = icons.front();
  // The tooltip follows the first state change: the printer's first check.
  ASSERT_TRUE(program.service().wait_for_event_connections(1, 30s));
  std::this_thread::sleep_for(3s);
  hover_and_keep(x, icon, session, "tray-xembed-tooltip");

  // A single click opens the menu once the double-click time has passed; the window stays hidden.
  ASSERT_TRUE(pointer(icon.x + icon.width / 2, icon.y + icon.height / 2, 1, 1, session.display));
  EXPECT_TRUE(eventually([&] { return !x.popups().empty() && x.popups().front().height > 200; }, 10s));
  EXPECT_FALSE(x.viewable(kTitle));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(screenshot(session.display, {0, 0, 480, 480}, (artifacts() / "tray-xembed-menu.png").string()));
  ASSERT_TRUE(pointer(700, 550, 1, 1, session.display));  // a click elsewhere closes it
  EXPECT_TRUE(eventually([&] { return x.popups().empty() || x.popups().front().height <= 200; }, 10s));

  // A double click shows the window.
  ASSERT_TRUE(pointer(icon.x + icon.width / 2, icon.y + icon.height / 2, 1, 2, session.display));
  EXPECT_TRUE(eventually([&] { return x.viewable(kTitle); })) << program.log();
  expect_no_criticals(program.log());
}

// At login the program may start before the panel: once a tray comes, the icon goes into it and
// closing the window hides it again.
TEST(XembedTray, ATrayStartedAfterTheProgramTakesTheIcon) {
  NEEDS(g_private_network, "no network namespace of the test's own");
  NEEDS(on_path("trayer"), "trayer is missing");
  PrivateSession session;
  NEEDS(session.ok(), session.why);
  X11Probe x(session.display);
  ASSERT_TRUE(x.ok());
  FakeTrayHost bus_only(session.bus_address, false);
  Program program(session, false);
  program.start();
  ASSERT_TRUE(program.logged("quillforge_vesk_lib::tray: no tray host; closing the window ends the program", 60s))
      << program.log();

  HostProgram trayer(session, trayer_command());
  ASSERT_TRUE(program.logged("quillforge_vesk_lib::tray: a tray host appeared; closing the window hides it again"))
      << program.log();
  EXPECT_TRUE(eventually([&] { return !x.small_windows("quillforge-vesk", 64).empty(); }));
  program.launch_again();
  ASSERT_TRUE(eventually([&] { return x.viewable(kTitle); })) << program.log();
  ASSERT_TRUE(x.request_close(kTitle));
  EXPECT_TRUE(eventually([&] { return !x.viewable(kTitle); })) << program.log();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(program.running()) << program.log();
  expect_no_criticals(program.log());
}

// A watcher runs but no host draws its items (a panel between restarts): the icon goes to the X11
// tray; once a host registers, the item shows there and the X11 icon goes, so no tray shows two.
TEST(XembedTray, UsedWhileTheWatcherHasNoHostLeftWhenOneComes) {
  NEEDS(g_private_network, "no network namespace of the test's own");
  NEEDS(on_path("trayer"), "trayer is missing");
  PrivateSession session;
  NEEDS(session.ok(), session.why);
  X11Probe x(session.display);
  ASSERT_TRUE(x.ok());
  HostProgram trayer(session, trayer_command());
  FakeTrayHost watcher(session.bus_address, true);
  watcher.set_host(false);
  Program program(session, false);
  program.start();
  ASSERT_TRUE(watcher.registration(1, 60s)) << program.log();
  ASSERT_TRUE(program.logged("quillforge_vesk_lib::tray: the icon shows in the X11 system tray", 30s)) << program.log();
  EXPECT_TRUE(eventually([&] { return !x.small_windows("quillforge-vesk", 64).empty(); }));

  watcher.set_host(true);
  ASSERT_TRUE(program.logged("quillforge_vesk_lib::tray: the icon shows in a StatusNotifierItem host"))
      << program.log();
  EXPECT_TRUE(eventually([&] { return x.small_windows("quillforge-vesk", 64).empty(); })) << "two icons";
  expect_no_criticals(program.log());
}

// A watcher that has taken its name but not yet put its object on the bus refuses the item (as
// gtk-sni-tray's does for a moment at its start): the item asks again and shows.
TEST(SniTray, RegistersAgainWithAWatcherThatWasNotReady) {
  NEEDS(g_private_network, "no network namespace of the test's own");
  PrivateSession session;
  NEEDS(session.ok(), session.why);
  FakeTrayHost host(session.bus_address, true);
  host.refuse_registrations(3);
  Program program(session, false);
  program.start();
  ASSERT_TRUE(host.registration(1, 60s)) << program.log();
  ASSERT_TRUE(program.logged("tray: the icon shows in a StatusNotifierItem host")) << program.log();
  const std::string log = program.log();
  EXPECT_NE(log.find("tray: the StatusNotifierWatcher refused the icon"), std::string::npos) << log;
  expect_no_criticals(log);
}

// Without a print in progress the item's title is the product's name and no label shows.
TEST(SniTray, WithoutAPrintTheTitleIsTheNameAndTheLabelIsEmpty) {
  NEEDS(g_private_network, "no network namespace of the test's own");
  PrivateSession session;
  NEEDS(session.ok(), session.why);
  FakeTrayHost host(session.bus_address, true);
  Program program(session, false);
  program.start();
  auto item = host.registration(1, 60s);
  ASSERT_TRUE(item) << program.log();
  ASSERT_TRUE(eventually([&] { return row(host.layout(*item), "Voron: ready") != nullptr; }, 40s)) << program.log();
  EXPECT_EQ(host.string_property(*item, "Title"), kTitle);
  EXPECT_EQ(host.string_property(*item, "XAyatanaLabel"), "");
  GVariant* v = host.property(*item, "ToolTip");
  ASSERT_TRUE(v);
  const char* tip = nullptr;
  g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &tip, nullptr);
  EXPECT_STREQ(tip, kTitle);
  g_variant_unref(v);
  expect_no_criticals(program.log());
}

TEST(SniTray, ShownWithItsTooltipByGtkSniTray) {
  NEEDS(g_private_network, "no network namespace of the test's own");
  NEEDS(on_path("gtk-sni-tray-standalone") && on_path("status-notifier-watcher") && on_path("xdotool") &&
            on_path("import"),
        "gtk-sni-tray-standalone, status-notifier-watcher, xdotool or ImageMagick is missing");
  PrivateSession session;
  NEEDS(session.ok(), session.why);
  X11Probe x(session.display);
  ASSERT_TRUE(x.ok());
  // gtk-sni-tray's own watcher (--watcher) starts on a thread of its own while its host already
  // asks it for the items: on a slow first start the host gets no answer, gives up for good, and
  // the watcher runs without a host. So the watcher comes first, then the tray, whose host is
  // waited for before the program starts.
  HostProgram watcher(session, {"status-notifier-watcher"});
  ASSERT_TRUE(eventually([&] { return watcher_has_host(session.bus_address).has_value(); }, 60s));
  HostProgram tray(session, {"gtk-sni-tray-standalone", "--top", "--beginning", "--size", "32", "--color", "#2b2b2b"});
  ASSERT_TRUE(eventually([&] { return watcher_has_host(session.bus_address) == true; }, 60s));
  FakeTrayHost reader(session.bus_address, false);
  Program program(session);
  program.start();
  ASSERT_TRUE(program.logged("quillforge_vesk_lib::tray: the icon shows in a StatusNotifierItem host", 60s))
      << program.log();
  ASSERT_TRUE(program.service().wait_for_event_connections(1, 30s));
  // The tray draws the item at its start.
  hover_and_keep(x, {0, 0, 32, 32}, session, "tray-sni-tooltip");
  EXPECT_FALSE(x.viewable(kTitle));

  // A click opens the item's menu, drawn by the tray from the exported layout; the window stays
  // hidden.
  ASSERT_TRUE(pointer(16, 16, 1, 1, session.display));
  EXPECT_TRUE(eventually([&] { return !x.popups().empty() && x.popups().front().height > 200; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(screenshot(session.display, {0, 0, 480, 480}, (artifacts() / "tray-sni-menu.png").string()));
  EXPECT_FALSE(x.viewable(kTitle));
  expect_no_criticals(program.log());
}

TEST(Notifications, BodiesAreTextAndCarryTheIcon) {
  NEEDS(g_private_network, "no network namespace of the test's own");
  PrivateSession session;
  NEEDS(session.ok(), session.why);
  FakeTrayHost desktop(session.bus_address, true);
  desktop.notifications_up(true);
  Program program(session, false);
  program.start();
  ASSERT_TRUE(program.service().wait_for_event_connections(1, 60s)) << program.log();

  // A file name that reads as markup: escaped for a server that reads the body as markup, sent
  // as it is to one that doesn't.
  const std::string name = "Bracket <v2> & lid.gcode";
  struct Case {
    bool markup;
    std::string body;
  };
  std::size_t seen = 0;
  int job = 0;
  for (const Case& c : {Case{true, "Bracket &lt;v2&gt; &amp; lid.gcode"}, Case{false, name}}) {
    desktop.set_markup(c.markup);
    const std::string id = fmt::format("j{}", ++job);
    program.service().add_job({.id = id, .printer_json = program.printer_json(), .file_name = name});
    program.service().push_event("job", fmt::format(R"({{"jobId":"{}"}})", id));
    // The print's start; the first job's end may be told in between.
    std::optional<ShownNotification> shown;
    ASSERT_TRUE(eventually(
        [&] {
          const auto all = desktop.notifications();
          for (std::size_t i = seen; i < all.size(); ++i) {
            if (all[i].summary == "Started on Voron") {
              shown = all[i];
              seen = i + 1;
              return true;
            }
          }
          return false;
        },
        60s))
        << program.log();
    EXPECT_EQ(shown->body, c.body);
    EXPECT_EQ(shown->image_width, 128);
    EXPECT_EQ(shown->desktop_entry, "quillforge-vesk");
  }
  expect_no_criticals(program.log());
}

TEST(Window, ShownAndHiddenUnderAWindowManagerWithoutGtkCriticals) {
  NEEDS(g_private_network, "no network namespace of the test's own");
  NEEDS(on_path("openbox"), "openbox is missing");
  PrivateSession session;
  NEEDS(session.ok(), session.why);
  X11Probe x(session.display);
  ASSERT_TRUE(x.ok());
  HostProgram openbox(session, {"openbox", "--sm-disable"});
  FakeTrayHost host(session.bus_address, true);
  Program program(session);
  program.start();
  ASSERT_TRUE(host.registration(1, 60s)) << program.log();
  for (int round = 0; round < 3; ++round) {
    program.launch_again();
    ASSERT_TRUE(eventually([&] { return x.viewable(kTitle); })) << round << program.log();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(x.request_close(kTitle));
    ASSERT_TRUE(eventually([&] { return !x.viewable(kTitle); })) << round << program.log();
  }
  const std::string log = program.log();
  expect_no_criticals(log);
  EXPECT_EQ(log.find("Gdk-WARNING"), std::string::npos) << log;
}

// The processes the program started that still run (WebKit's web and network processes).
std::vector<std::string> children_of(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::istringstream in(read_file(task.path() / "children"));
    for (std::string child; in >> child;) {
      std::string comm = read_file(fmt::format("/proc/{}/comm", child));
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      names.push_back(comm);
    }
  }
  return names;
}

// The lines the window's page shows, read through the accessibility bus as a user's screen
// reader does (demo_window.py --dump).
std::string page_text(const PrivateSession& session, const std::string& runtime) {
  const fs::path out = fs::temp_directory_path() / fmt::format("vesk-page-{}", ::getpid());
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid =
      testing::start({"/usr/bin/python3", std::string(VESK_SOURCE_DIR) + "/desktop/tests/demo_window.py", "--dump"},
                     {"PATH=/usr/bin:/bin", "HOME=/tmp", "DISPLAY=" + session.display,
                      "DBUS_SESSION_BUS_ADDRESS=" + session.bus_address, "XDG_RUNTIME_DIR=" + runtime},
                     fd);
  ::close(fd);
  if (!wait_exit(pid, 20s)) end(pid);
  std::string text = read_file(out);
  fs::remove(out);
  return text;
}

bool can_read_pages() {
  return ::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"Atspi\", \"2.0\")' 2>/dev/null") == 0;
}

// A program that sits in the tray holds no web engine: the view and its WebKit processes exist
// only while the window shows, and each show draws the current state, changes made while hidden
// included.
TEST(Window, TheWebViewLivesOnlyWhileTheWindowShowsAndShowsTheCurrentState) {
  NEEDS(g_private_network, "no network namespace of the test's own");
  NEEDS(on_path("openbox") && on_path("import") && on_path("gdbus"), "openbox, ImageMagick or gdbus is missing");
  NEEDS(can_read_pages(), "python3-gi with the Atspi bindings is missing");
  PrivateSession session;
  NEEDS(session.ok(), session.why);
  X11Probe x(session.display);
  ASSERT_TRUE(x.ok());
  HostProgram openbox(session, {"openbox", "--sm-disable"});
  FakeTrayHost host(session.bus_address, true);
  Program program(session, false);
  // The accessibility bus that the session starts for the page's reader keeps its socket in the
  // test's own runtime folder, not in the shared ~/.cache/at-spi of every session on the machine.
  const std::string runtime = (program.dir() / "runtime").string();
  ASSERT_EQ(::system(fmt::format("gdbus call --address '{}' --dest org.freedesktop.DBus --object-path "
                                 "/org/freedesktop/DBus --method org.freedesktop.DBus.UpdateActivationEnvironment "
                                 "\"{{'XDG_RUNTIME_DIR': '{}'}}\" >/dev/null",
                                 session.bus_address, runtime)
                         .c_str()),
            0);
  program.start();
  auto item = host.registration(1, 60s);
  ASSERT_TRUE(item) << program.log();
  ASSERT_TRUE(eventually([&] { return row(host.layout(*item), "Voron: ready") != nullptr; }, 40s)) << program.log();
  const int show_id = row(host.layout(*item), "Show window")->id;

  // Linked, hidden at start: no web view was ever built.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(children_of(program.pid()), std::vector<std::string>{}) << program.log();
  EXPECT_FALSE(program.logged("web view built", 0ms));

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(host.click(*item, show_id));
    ASSERT_TRUE(eventually([&] { return x.viewable(kTitle); })) << round << program.log();
    EXPECT_FALSE(children_of(program.pid()).empty());
    // What the page shows is the agent's state of now, the printer added while hidden included.
    const std::string expected = round == 0 ? "Voron" : "Shop 2";
    std::string text;
    EXPECT_TRUE(eventually(
        [&] {
          text = page_text(session, runtime);
          return text.find("Linked") != std::string::npos && text.find(expected) != std::string::npos;
        },
        20s))
        << round << ": " << text << "\n"
        << program.log();
    std::this_thread::sleep_for(300ms);  // drawn, not only in the tree
    EXPECT_TRUE(screenshot(session.display, {0, 0, 1024, 768},
                           (artifacts() / fmt::format("window-shown-{}.png", round + 1)).string()));

    ASSERT_TRUE(x.request_close(kTitle));
    ASSERT_TRUE(eventually([&] { return !x.viewable(kTitle); })) << round << program.log();
    // The web process (and the network process) end once the window is hidden.
    EXPECT_TRUE(eventually([&] { return children_of(program.pid()).empty(); }, 20s))
        << round << ": " << ::testing::PrintToString(children_of(program.pid())) << "\n"
        << program.log();
    EXPECT_TRUE(program.running());

    if (round == 0) {
      program.service().push_event("printer.add",
                                   R"({"printer":{"id":"p2","kind":"bambu_connect","name":"Shop 2","serial":"S2"}})");
      ASSERT_TRUE(eventually([&] { return row(host.layout(*item), "Shop 2") != nullptr; })) << program.log();
    }
  }
  // The view's data (private browsing is off) stays in the program's own folders.
  const std::string key = agent::server_key(program.service().base_url());
  EXPECT_TRUE(fs::is_directory(program.dir() / "vesk" / "config" / key / "webview"));
  EXPECT_TRUE(fs::is_directory(program.dir() / "vesk" / "cache" / key / "webview"));
  for (const char* webkit_default : {"home/.cache/quillforge-vesk", "home/.local/share/quillforge-vesk"}) {
    EXPECT_FALSE(fs::exists(program.dir() / webkit_default)) << webkit_default;
  }
  expect_no_criticals(program.log());
}

}  // namespace
}  // namespace vesk::desktop::testing

// The test's own network namespace with loopback up, made before any thread starts so every
// thread and child is in it.
int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNET) == 0) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0) {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
      vesk::desktop::testing::g_private_network = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    }
    if (s >= 0) ::close(s);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
