// The shell's handlers, commands and tasks over a real agent talking to the fake service, with a
// recording shell in place of GTK and registrars of the test's own.

#include <gtest/gtest.h>
#include <sodium.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "agent/lifecycle.hpp"
#include "agent/pairing.hpp"
#include "agent_linked_fixture.hpp"
#include "app/app.hpp"
#include "app/deep_link.hpp"
#include "json/value.hpp"

namespace vesk::desktop {
namespace {

using agent::testing::eventually;
using agent::testing::LinkedAgent;
using agent::testing::LogCapture;
using namespace std::chrono_literals;

// Drives the desktop shell's commands, deep links, tray, state watch, quit and update code in one
// process, with recorders at its edges that note what they are asked to do. A Harness wires an App
// to a linked or unlinked agent; a test then calls the shell's free functions and compares
// counters, opened URLs, events and log lines. Spawned tasks reach the same recorders, so these
// lock or use atomics, and tests wait with eventually where a task does the work. Tearing the
// Harness down cancels and drains the tasks before the recorders are destroyed.
class RecordingShell final : public UiShell {
 public:
  bool has_main_window() override { return window; }
  void show_main_window() override { ++shows; }
  void hide_main_window() override { ++hides; }
  // Runs the job at once on the caller's thread instead of queueing it for a main loop, so its
  // effects are in place when post returns. The lock keeps jobs from two threads from overlapping,
  // as a single UI thread would.
  bool post(std::function<void()> job) override {
    std::lock_guard lock(mutex);
    job();
    return true;
  }
  // Events have a mutex of their own, so recording or reading them doesn't have to wait for a job
  // that holds the main one.
  void emit(std::string event, std::string payload) override {
    std::lock_guard lock(events_mutex);
    events.emplace_back(std::move(event), std::move(payload));
  }
  // Goes through set_tray_menu, so creating the tray also counts as one menu update in menus.
  std::expected<void, std::string> create_tray(const MenuModel& m) override {
    tray = true;
    return set_tray_menu(m);
  }
  bool has_tray() override { return tray; }
  bool tray_shown() override { return shown; }
  std::expected<void, std::string> set_tray_menu(const MenuModel& m) override {
    std::lock_guard lock(mutex);
    ++menus;
    menu = m;
    return {};
  }
  void set_tray_title(const std::optional<std::string>& t) override {
    std::lock_guard lock(mutex);
    title = t;
  }
  void set_tray_tooltip(const std::string& t) override {
    std::lock_guard lock(mutex);
    tooltip = t;
    ++tooltips;
  }
  void exit(int code) override { exit_code = code; }
  void restart() override { ++restarts; }
  void start_installed(const std::string& program) override {
    std::lock_guard lock(mutex);
    installed_started = program;
  }

  // Returns a copy taken under the lock, which lets a test index into it while the watch task may
  // still be emitting.
  std::vector<std::pair<std::string, std::string>> all_events() {
    std::lock_guard lock(events_mutex);
    return events;
  }
  bool menu_has(const std::string& id) {
    std::lock_guard lock(mutex);
    for (const auto& e : menu)
      if (e.id == id) return true;
    return false;
  }

  bool window = true;
  bool tray = false;
  std::atomic<bool> shown{true};
  std::atomic<int> shows{0}, hides{0}, menus{0}, tooltips{0}, restarts{0};
  // -1 means exit was not called; the quit paths under test pass 0, so the two can't be confused.
  std::atomic<int> exit_code{-1};
  std::optional<std::string> title;
  std::optional<std::string> installed_started;
  std::string tooltip;
  MenuModel menu;
  // Recursive because post holds it while running a job, and the job may call set_tray_menu,
  // set_tray_title or another method here that locks it again. A plain mutex would deadlock on
  // that second lock.
  std::recursive_mutex mutex;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// Holds the registration in memory. With fail set, enable and disable return an error and leave
// enabled as it was, but the attempt is still counted, so a test can tell a failed try from none.
class FakeStartAtLogin final : public StartAtLogin {
 public:
  std::expected<bool, std::string> is_enabled() const override { return enabled.load(); }
  std::expected<void, std::string> enable() override {
    ++enables;
    if (fail) return std::unexpected("registrar down");
    enabled = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    ++disables;
    if (fail) return std::unexpected("registrar down");
    enabled = false;
    return {};
  }
  std::atomic<bool> enabled{false}, fail{false};
  std::atomic<int> enables{0}, disables{0};
};

// Owns the agent, the recorders and the App under test. The App's callbacks capture this Harness
// by plain pointer, so it must outlive the tasks that can call them; the destructor sees to that.
struct Harness {
  explicit Harness(bool linked) : agent(agent::testing::short_timings(), linked) {
    auto config = build_app_config();
    EXPECT_TRUE(config);
    app = std::make_shared<App>();
    app->config = *config;
    app->args = {"/usr/bin/quillforge-vesk"};
    app->shell = shell;
    app->start_at_login = registrar;
    app->schemes = std::make_shared<SchemeRegistrar>(app->config.schemes, "/usr/bin/quillforge-vesk", std::nullopt,
                                                     app->args, deep_link_rules());
    // The target is recorded before the failure is reported, so opened lists attempts, including
    // those refused while open_fails is set.
    app->open_url = [this](std::string_view target) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      opened.emplace_back(target);
      if (open_fails) return std::unexpected("no browser");
      return {};
    };
    app->notify = [this](const std::string& t, const std::string& b) {
      std::lock_guard lock(mutex);
      notices.emplace_back(t, b);
    };
    *app->service_url.lock() = agent.svc.base_url();
    *app->vesk_app.lock() = agent.agent;
    // The App owns the registrar and the registrar keeps this callback. Capturing a shared pointer
    // would close a cycle and the App would not be freed, so the callback holds a weak one and
    // does nothing once the App is gone.
    std::weak_ptr<App> weak = app;
    app->schemes->listen([weak](const std::string& payload) {
      if (auto a = weak.lock()) handle_opened_urls(a, payload);
    });
  }
  // Order matters: the cancellations come first so that tasks have a reason to end, then up to 15
  // seconds are allowed for them to finish, and the App reference is dropped last. The members are
  // destroyed after this body, when the tasks that point into them are done.
  ~Harness() {
    app->stop.cancel();
    agent::cancel_pairing(*agent.agent);  // a pairing poll has no parent token
    agent::stop_agent(*agent.agent);
    EXPECT_TRUE(rt::wait_for_no_tasks(15s));
    app.reset();
  }

  // Runs a command and waits for its answer.
  std::expected<std::string, std::string> call(const std::string& name, json::Value args = json::Value::Object{},
                                               bool* handled = nullptr) {
    // The reply may come on another thread, so these locals are shared with it by reference and
    // guarded by m. Notifying while the lock is held keeps the waiter from returning and
    // destroying cv in the middle of the call.
    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandReply> answer;
    bool h = dispatch_command(app, {name, std::move(args), [&](CommandReply r) {
                                      std::lock_guard lock(m);
                                      answer = std::move(r);
                                      cv.notify_all();
                                    }});
    if (handled) *handled = h;
    // An unknown command gets its own error straight away; waiting would spend the full 10 seconds
    // on a reply nobody is going to send.
    if (!h) return std::unexpected("(not handled)");
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return answer.has_value(); })) << name;
    return answer ? answer->value : std::unexpected("(no answer)");
  }
  std::vector<std::string> opened_urls() {
    std::lock_guard lock(mutex);
    return opened;
  }

  LinkedAgent agent;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<FakeStartAtLogin> registrar = std::make_shared<FakeStartAtLogin>();
  AppHandle app;
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> notices;
  bool open_fails = false;
};

// Builds the arguments the open command takes, so page("help") gives {"page":"help"}. Passing a
// number or null makes a badly typed request.
json::Value page(json::Value v) { return json::Value::Object{{"page", std::move(v)}}; }

TEST(Commands, DispatchAnswersAndErrors) {
  LogCapture logs;
  Harness h(true);
  const std::string base = h.agent.svc.base_url();

  // Names must match exactly: capitals, a leading or trailing space and the empty string all count
  // as unknown.
  for (const char* name : {"GET_STATE", " get_state", "get_state ", "nope", ""}) {
    bool handled = true;
    h.call(name, json::Value::Object{}, &handled);
    EXPECT_FALSE(handled) << name;
  }
  // The message repeats the name as the caller wrote it, capitals included.
  EXPECT_EQ(command_not_found("Get_State"), "Command Get_State not found");

  EXPECT_EQ(h.call("get_state"), agent::write_state_snapshot(agent::current_snapshot(*h.agent.agent)));
  EXPECT_EQ(h.call("cancel_pairing"), "null");
  EXPECT_TRUE(agent::is_linked(*h.agent.agent));  // linked stays linked
  EXPECT_EQ(h.call("cancel_pairing"), "null");

  // One page name and the URL it should open. An empty opens means the command still answers null
  // but hands nothing to the browser.
  struct OpenCase {
    json::Value page;
    std::optional<std::string> opens;
  };
  const OpenCase cases[] = {
      {"help", base + "/vesk"},
      {"printers", base + "/dashboard/printers"},
      {"bambu_connect", std::string(kBambuConnectDownload)},
      {"verification", std::nullopt},  // no pairing shown
      {"HELP", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The list grows through all the cases, so each one is judged by its change in length. For
    // "printers" it gains one entry, the service's base URL plus "/dashboard/printers".
    const auto before = h.opened_urls().size();
    EXPECT_EQ(h.call("open", page(c.page)), "null");
    auto now = h.opened_urls();
    if (c.opens) {
      ASSERT_EQ(now.size(), before + 1);
      EXPECT_EQ(now.back(), *c.opens);
    } else {
      EXPECT_EQ(now.size(), before);
    }
  }

  // A missing page, a number and null are argument errors, unlike the unknown page names above,
  // which are accepted and ignored. The message has to name both the argument and the command.
  for (const auto& bad : {json::Value(json::Value::Object{}), page(json::Value::unsigned_integer(5)), page(nullptr)}) {
    auto r = h.call("open", bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("page"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("open"), std::string::npos) << r.error();
  }

  // A browser that can't be started is logged, not returned: the page still gets null.
  h.open_fails = true;
  EXPECT_EQ(h.call("open", page("printers")), "null");
  EXPECT_EQ(logs.count("warning quillforge_vesk_lib: couldn't open printers: no browser"), 1u);

  EXPECT_EQ(h.call("done"), "null");
  EXPECT_EQ(h.shell->hides, 1);
  // With no window left to hide, done still succeeds, and the count stays at 1.
  h.shell->window = false;
  EXPECT_EQ(h.call("done"), "null");  // no window: nothing
  EXPECT_EQ(h.shell->hides, 1);

  // Before the agent is under state management every command but done fails, naming both.
  *h.app->vesk_app.lock() = nullptr;
  // The arguments are valid for open, so its failure here can come only from the missing agent and
  // not from the page check.
  for (const char* name : {"get_state", "start_pairing", "cancel_pairing", "open", "scan", "unlink"}) {
    auto r = h.call(name, page("help"));
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().find("state"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(name), std::string::npos) << r.error();
  }
  EXPECT_EQ(h.call("done"), "null");
  *h.app->vesk_app.lock() = h.agent.agent;
}

// Walks one pairing from start to cancel, then one the service refuses.
TEST(Commands, PairingOpensTheApprovalPageBeforeAnswering) {
  Harness h(false);
  EXPECT_EQ(h.call("scan"), "null");  // not linked: the scan does nothing
  auto r = h.call("start_pairing");
  ASSERT_TRUE(r) << r.error();
  auto info = json::parse(*r);
  ASSERT_TRUE(info);
  const auto url = info->find("verificationUrl");
  ASSERT_TRUE(url && url->as_string());
  // Checked without waiting: the approval page must already have been opened when start_pairing's
  // answer arrives, and its URL must be the one in that answer.
  EXPECT_EQ(h.opened_urls(), std::vector<std::string>{std::string(*url->as_string())});
  EXPECT_EQ(agent::current_snapshot(*h.agent.agent).link, api::LinkState::pairing);

  EXPECT_EQ(h.call("cancel_pairing"), "null");
  EXPECT_EQ(agent::current_snapshot(*h.agent.agent).link, api::LinkState::unlinked);

  // With a 500 from the service the command returns an error with some text, and the opened list
  // stays at the one URL from the first pairing.
  h.agent.svc.script("/api/vesk/pair", {.status = 500, .body = "down"});
  auto failed = h.call("start_pairing");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(h.opened_urls().size(), 1u);
}

// The local link goes even though the service answered 500. One request was made, so the service
// was asked and its failure did not stop the command.
TEST(Commands, UnlinkForgetsTheLinkEvenWhenTheServiceFails) {
  Harness h(true);
  h.agent.svc.script("/api/vesk/unlink", {.status = 500, .body = "down"});
  EXPECT_EQ(h.call("unlink"), "null");
  EXPECT_FALSE(agent::is_linked(*h.agent.agent));
  EXPECT_EQ(h.agent.svc.requests_to("/api/vesk/unlink").size(), 1u);
}

TEST(DeepLinks, WindowAndPairing) {
  Harness h(false);
  struct Case {
    std::string url;
    int shows;
  };
  // A foreign scheme and plain text leave the window alone. A link of our scheme shows it, with or
  // without the slashes and whatever the case of the rest.
  for (const Case& c : std::initializer_list<Case>{{"https://example.test", 0},
                                                   {"not a link", 0},
                                                   {"quillforge-vesk://open", 1},
                                                   {"quillforge-vesk:link", 1},
                                                   {"quillforge-vesk://LINK", 1}}) {
    const int before = h.shell->shows;
    handle_deep_link(h.app, c.url);
    EXPECT_EQ(h.shell->shows - before, c.shows) << c.url;
  }
  EXPECT_TRUE(h.agent.svc.requests_to("/api/vesk/pair").empty());

  // A second launch with the link alone: the registrar delivers it; the pairing starts.
  on_second_instance(h.app, std::vector<std::string>{"/p", "QUILLFORGE-VESK://link"}, "/");
  // The pairing runs apart from the call that delivered the link, so the opened approval page is
  // waited for; by then the service has seen one pairing request.
  EXPECT_TRUE(eventually([&] { return h.opened_urls().size() == 1; }));
  EXPECT_EQ(h.agent.svc.requests_to("/api/vesk/pair").size(), 1u);
  // While pairing, a link only brings the window up.
  const int shows = h.shell->shows;
  handle_deep_link(h.app, "quillforge-vesk://link");
  EXPECT_EQ(h.shell->shows, shows + 1);
  EXPECT_EQ(h.agent.svc.requests_to("/api/vesk/pair").size(), 1u);

  // The first argument is the program's own path, and shows is how many times the window should be
  // brought up.
  struct Launch {
    std::vector<std::string> args;
    int shows;
  };
  // A link with a further argument after it neither reaches the link handler nor shows the window.
  // The same shape with the scheme in mixed case does show it, as an ordinary launch would.
  for (const Launch& l : std::initializer_list<Launch>{{{"/p"}, 1},
                                                       {{"/p", "--background"}, 1},
                                                       {{"/p", "quillforge-vesk://open", "x"}, 0},
                                                       {{"/p", "Quillforge-Vesk:x", "y"}, 1}}) {
    const int before = h.shell->shows;
    on_second_instance(h.app, l.args, "/");
    EXPECT_EQ(h.shell->shows - before, l.shows) << testing::PrintToString(l.args);
  }
}

// The start-at-login default is tried when a state arrives, and is stored only once the registrar
// accepts it. The registrar starts out failing, so the first state must leave the setting unset
// and the second must set it.
TEST(StateWatch, EmitsLatestAndAppliesTheStartAtLoginDefault) {
  LogCapture logs;
  Harness h(true);
  h.registrar->fail = true;
  h.shell->tray = true;
  auto& a = *h.agent.agent;
  show_main_window(*h.app);
  // The subscription is made here, while the lambda is built, and not inside the task. A change
  // published before the task gets going is therefore still seen.
  rt::spawn("test-watch",
            [app = h.app, rx = a.state_tx.subscribe()]() mutable { state_watch_task(app, std::move(rx)); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(h.shell->all_events().empty());  // the snapshot of set-up is not emitted

  // The temporary lock guard ends with this statement, so status is free again before
  // publish_status runs.
  a.status.lock()->scanning = true;
  agent::publish_status(a);
  ASSERT_TRUE(eventually([&] { return h.shell->all_events().size() == 1; }));
  EXPECT_EQ(h.shell->all_events()[0].first, "vesk://state");
  EXPECT_EQ(h.shell->all_events()[0].second, agent::write_state_snapshot(agent::current_snapshot(a)));
  EXPECT_TRUE(
      eventually([&] { return logs.count("warning quillforge_vesk_lib: start at login: registrar down") == 1; }));
  // Still unset after the failure, which is what lets the next state try the default again.
  EXPECT_EQ(agent::start_at_login_setting(a), std::nullopt);

  h.registrar->fail = false;
  a.status.lock()->scanning = false;
  agent::publish_status(a);
  ASSERT_TRUE(eventually([&] { return h.registrar->enabled.load(); }));
  EXPECT_EQ(agent::start_at_login_setting(a), true);
  // The same pass also rebuilds the tray's menu, since the shell reports a tray.
  EXPECT_TRUE(eventually([&] { return h.shell->menu_has("scan"); }));
  // Holds at least 2 by now, one refused call and one accepted, because the fake counts both.
  const int enables = h.registrar->enables;
  a.status.lock()->scanning = true;
  agent::publish_status(a);
  // Three publishes, each settled before the next, give three events; none were merged.
  ASSERT_TRUE(eventually([&] { return h.shell->all_events().size() == 3; }));
  EXPECT_EQ(h.registrar->enables, enables);  // stored true: the default is done
}

// Follows the tray's menu items and icon events through to the shell, the registrar and the
// agent's stored setting.
TEST(Tray, StartAtLoginToggleAndInstallItem) {
  LogCapture logs;
  Harness h(true);
  h.shell->tray = true;
  auto& a = *h.agent.agent;

  // The toggle turns the registrar's present state around: on becomes off, and the new value is
  // stored in the agent's settings.
  h.registrar->enabled = true;
  handle_tray_menu_event(h.app, "start_at_login");
  EXPECT_FALSE(h.registrar->enabled);
  EXPECT_EQ(agent::start_at_login_setting(a), false);

  // The registrar is on and refuses to change. The failure is logged, the stored setting keeps the
  // false from the first toggle, and the menu is set again from what the registrar reports.
  h.registrar->fail = true;
  h.registrar->enabled = true;
  handle_tray_menu_event(h.app, "start_at_login");
  EXPECT_EQ(logs.count("warning quillforge_vesk_lib::tray: start at login: registrar down"), 1u);
  EXPECT_EQ(agent::start_at_login_setting(a), false);
  {
    // The menu is read directly here because menu_has tells whether an item exists but not whether
    // it is checked.
    std::lock_guard lock(h.shell->mutex);
    auto item =
        std::find_if(h.shell->menu.begin(), h.shell->menu.end(), [](auto& e) { return e.id == "start_at_login"; });
    ASSERT_NE(item, h.shell->menu.end());
    EXPECT_TRUE(item->checked);  // the registrar's real state
  }

  // Each of the two items shows the window once. The toggles before them showed nothing, so the
  // total is 2.
  for (const char* id : {"show", "link"}) handle_tray_menu_event(h.app, id);
  EXPECT_EQ(h.shell->shows, 2);
  handle_tray_menu_event(h.app, "open_printers");
  EXPECT_EQ(h.opened_urls().back(), h.agent.svc.base_url() + "/dashboard/printers");
  // Captions and printer rows are not actions: the window count must still be 2 afterwards.
  for (const char* id : {"header", "none", "printer:x"}) handle_tray_menu_event(h.app, id);
  EXPECT_EQ(h.shell->shows, 2);

  // A double click with any button shows the window; nothing else the icon reports does.
  using K = TrayIconEvent::Kind;
  struct IconCase {
    TrayIconEvent event;
    int shows;
  };
  for (const IconCase& c : std::initializer_list<IconCase>{{{K::click, MouseButton::left}, 0},
                                                           {{K::click, MouseButton::right}, 0},
                                                           {{K::click, MouseButton::middle}, 0},
                                                           {{K::enter, MouseButton::left}, 0},
                                                           {{K::move, MouseButton::left}, 0},
                                                           {{K::leave, MouseButton::left}, 0},
                                                           {{K::double_click, MouseButton::left}, 1},
                                                           {{K::double_click, MouseButton::right}, 1},
                                                           {{K::double_click, MouseButton::middle}, 1}}) {
    const int before = h.shell->shows;
    handle_tray_icon_event(*h.app, c.event);
    EXPECT_EQ(h.shell->shows - before, c.shows)
        << static_cast<int>(c.event.kind) << " " << static_cast<int>(c.event.button);
  }

  // An install that fails here restarts the program all the same; a second click does nothing.
  {
    // Puts an update in the slot as if a check had already downloaded it: the record first, then
    // the package's bytes. The braces release the lock before the calls below look at the same
    // slot.
    std::lock_guard lock(h.app->pending_update.mutex);
    h.app->pending_update.entry.emplace(UpdateRecord{"0.2.0", "https://x.test/u", "bad", std::nullopt}, "bytes");
  }
  EXPECT_EQ(pending_update_version(*h.app), "0.2.0");
  handle_tray_menu_event(h.app, "install_update");
  // The second click comes right after the first, while the install may still be running, and must
  // not begin another.
  handle_tray_menu_event(h.app, "install_update");
  EXPECT_TRUE(eventually([&] { return h.shell->restarts == 1; }));
  EXPECT_TRUE(a.shutdown_token.is_cancelled());
  std::size_t warnings = 0;
  // Only the start of the line is compared because the reason after the colon depends on how the
  // install failed; each match adds 1.
  for (const auto& l : logs.lines()) warnings += l.starts_with("warning quillforge_vesk_lib: update install: ");
  EXPECT_EQ(warnings, 1u);
  // Leaves time for a second restart to turn up, should the second click have caused one.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.shell->restarts, 1);
}

TEST(StateWatch, BurstsSettleAndAHiddenPageGetsTheLatestWhenShown) {
  Harness h(true);
  h.shell->tray = true;
  // Set before the watch task starts. The longer settle time leaves ample room for the three
  // changes below to fall within one wait.
  h.app->timings.state_settle = 300ms;
  auto& a = *h.agent.agent;
  show_main_window(*h.app);
  rt::spawn("test-watch",
            [app = h.app, rx = a.state_tx.subscribe()]() mutable { state_watch_task(app, std::move(rx)); });
  // Edits the status under its lock, lets go of it at the end of the first statement, then
  // publishes. Each call is one state change for the watcher.
  auto change = [&](auto edit) {
    edit(*a.status.lock());
    agent::publish_status(a);
  };
  auto latest = [&] { return agent::write_state_snapshot(agent::current_snapshot(a)); };

  // Three changes in a row reach the page and the tray once, as the last of them.
  change([](agent::AgentStatus& s) { s.scanning = true; });
  change([](agent::AgentStatus& s) { s.scanning = false; });
  change([](agent::AgentStatus& s) { s.scanning = true; });
  // The tooltip is set on each delivery in this test, also when the menu or the page is skipped,
  // so its count marks that a delivery has gone through.
  ASSERT_TRUE(eventually([&] { return h.shell->tooltips == 1; }));
  // Longer than the 300 ms settle time, so a second delivery from the same burst would have
  // arrived before the counts are checked.
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(h.shell->all_events().size(), 1u);
  EXPECT_EQ(h.shell->all_events()[0].second, latest());
  EXPECT_EQ(h.shell->menus, 1);
  EXPECT_EQ(h.shell->tooltips, 1);

  // A change the menu doesn't show leaves the menu alone; the tooltip is set again.
  change([](agent::AgentStatus& s) { s.scanned_once = true; });
  ASSERT_TRUE(eventually([&] { return h.shell->tooltips == 2; }));
  EXPECT_EQ(h.shell->menus, 1);
  EXPECT_EQ(h.shell->all_events().size(), 2u);

  // While the window is hidden the page gets nothing; shown again, it gets the latest state.
  hide_main_window(*h.app);
  change([](agent::AgentStatus& s) { s.scanning = false; });
  ASSERT_TRUE(eventually([&] { return h.shell->tooltips == 3; }));
  // The menu does depend on scanning, so it is rebuilt even though the page is hidden; only the
  // event is held back.
  EXPECT_EQ(h.shell->menus, 2);
  EXPECT_EQ(h.shell->all_events().size(), 2u);
  show_main_window(*h.app);
  // Not waited for: show_main_window itself sends the missed state before it returns.
  ASSERT_EQ(h.shell->all_events().size(), 3u);
  EXPECT_EQ(h.shell->all_events()[2].second, latest());
  show_main_window(*h.app);  // nothing missed since: nothing sent
  EXPECT_EQ(h.shell->all_events().size(), 3u);
}

TEST(Window, CloseRequestHidesWhileATrayHostMayShowTheIconElseQuits) {
  struct Case {
    bool tray;
    bool shown;
    bool quits;
  };
  // With a tray whose icon is shown, closing hides the window. With a tray whose icon isn't shown,
  // hiding would leave no way back, so the program quits with 0. Without a tray it hides too,
  // whatever shown says.
  for (const Case& c : std::initializer_list<Case>{{true, true, false}, {true, false, true}, {false, false, false}}) {
    Harness h(true);
    h.shell->tray = c.tray;
    h.shell->shown = c.shown;
    handle_close_request(*h.app);
    EXPECT_EQ(h.shell->exit_code, c.quits ? 0 : -1) << c.tray << c.shown;
    EXPECT_EQ(h.shell->hides, c.quits ? 0 : 1) << c.tray << c.shown;
    // Quitting also stops the agent; hiding leaves it running.
    EXPECT_EQ(h.agent.agent->shutdown_token.is_cancelled(), c.quits) << c.tray << c.shown;
  }
}

// Quits once with no update waiting and once with one that can't be installed. Both must stop the
// agent and exit with 0.
TEST(Quit, StopsInstallsAndExitsWithZero) {
  LogCapture logs;
  {
    Harness h(true);
    quit_app(*h.app);
    EXPECT_EQ(h.shell->exit_code, 0);
    EXPECT_TRUE(h.agent.agent->shutdown_token.is_cancelled());
    // With an empty slot no install is attempted, so the log has no line about one. That also
    // means the single warning counted at the end belongs to the second half.
    for (const auto& l : logs.lines()) EXPECT_FALSE(l.find("update install") != std::string::npos) << l;
  }
  Harness h(true);
  {
    std::lock_guard lock(h.app->pending_update.mutex);
    h.app->pending_update.entry.emplace(UpdateRecord{"0.2.0", "https://x.test/u", "bad", std::nullopt}, "bytes");
  }
  quit_app(*h.app);
  EXPECT_EQ(h.shell->exit_code, 0);
  // Quitting takes the update out of the slot before trying it, so it is gone even though the
  // install failed.
  EXPECT_EQ(pending_update_version(*h.app), std::nullopt);
  std::size_t warnings = 0;
  for (const auto& l : logs.lines()) warnings += l.starts_with("warning quillforge_vesk_lib: update install: ");
  EXPECT_EQ(warnings, 1u);
}

// A log-out's stop signal ends the program without the install's password prompt: the waiting
// update isn't handed to the installer, and the next start looks for it again.
TEST(Quit, TheSessionsStopSignalExitsWithZeroAndInstallsNothing) {
  LogCapture logs;
  Harness h(true);
  // The process id keeps runs side by side apart, and the removal clears a leftover that would
  // make the later check fail for the wrong reason.
  const auto handed = std::filesystem::temp_directory_path() / ("vesk-signal-" + std::to_string(::getpid()));
  std::filesystem::remove(handed);
  // With cp as the installer, a run would leave a copy of the package at handed. The file's
  // absence afterwards proves that no installer was started.
  h.app->installer = std::make_shared<PackageInstaller>(std::vector<std::string>{"cp", "{package}", handed.string()});
  {
    std::lock_guard lock(h.app->pending_update.mutex);
    h.app->pending_update.entry.emplace(UpdateRecord{"0.2.0", "https://x.test/u", "sig", std::nullopt}, "bytes");
  }
  quit_on_signal(*h.app);
  EXPECT_EQ(h.shell->exit_code, 0);
  EXPECT_TRUE(h.agent.agent->shutdown_token.is_cancelled());
  EXPECT_FALSE(std::filesystem::exists(handed));
  EXPECT_EQ(h.shell->restarts, 0);
  EXPECT_EQ(h.shell->installed_started, std::nullopt);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("update install"), std::string::npos) << l;
}

TEST(Notices, ForwardedUntilTheReceiverLags) {
  Harness h(true);
  auto& a = *h.agent.agent;
  auto rx = agent::subscribe_notices(a);
  // Sent before the forwarder exists but after rx subscribed, so both wait in the receiver and are
  // delivered once the task starts. A notice with an empty title is forwarded like the other.
  a.notices.send({"Print started", ""});
  a.notices.send({"", "empty title"});
  rt::spawn("test-notices", [app = h.app, rx]() mutable { notice_forward_task(app, std::move(rx)); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h.mutex);
    return h.notices.size() == 2;
  }));
  EXPECT_EQ(h.notices[1].second, "empty title");

  // A receiver more than 32 behind ends the forwarder: later notices show nothing.
  auto lagging = agent::subscribe_notices(a);
  // 40 notices overrun the 32 kept by 8, so the first read reports the lag and the forwarder stops
  // without showing even those still held.
  for (int i = 0; i < 40; ++i) a.notices.send({"n", std::to_string(i)});
  std::vector<std::pair<std::string, std::string>> shown;
  // A separate App with its own notify keeps this run's notices apart from those of the forwarder
  // started above.
  auto app2 = std::make_shared<App>();
  app2->notify = [&](const std::string& t, const std::string& b) { shown.emplace_back(t, b); };
  // Called directly on the test's thread, so shown needs no lock. That it returns at all is part
  // of the check, since nothing here cancels it.
  notice_forward_task(app2, std::move(lagging));
  EXPECT_TRUE(shown.empty());
}

TEST(UpdateCheck, StoresTheVerifiedUpdateTellsTheUserAndRebuildsTheTray) {
  // libsodium must be set up before its other functions are used. It returns 0 the first time, 1
  // when already set up and -1 on failure, so anything from 0 up is accepted.
  ASSERT_GE(sodium_init(), 0);
  Harness h(true);
  h.shell->tray = true;
  // A key pair of the test's own; the configured key is replaced by its public half.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  auto b64 = [](std::string_view s) {
    // The length libsodium gives includes a closing NUL, which the encoder writes and pop_back
    // drops again. Three bytes of input give a length of 5 and a result of 4 characters.
    std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
  };
  // Makes a detached Ed25519 signature as raw bytes. Its length is fixed, so the length output
  // isn't asked for.
  auto sign = [&](std::string_view m) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk);
    return std::string(reinterpret_cast<char*>(sig), sizeof sig);
  };
  const std::string id = "TESTKEY1";
  // The key follows minisign's layout: a comment line, then base64 of "Ed", the 8-byte key id and
  // the 32-byte public key. The whole text is base64-encoded once more.
  h.app->config.update_public_key =
      b64("untrusted comment: k\n" + b64("Ed" + id + std::string(reinterpret_cast<char*>(pk), sizeof pk)) + "\n");
  const std::string file = "new program";
  const std::string s = sign(file);
  const std::string trusted = "timestamp:1\tfile:quillforge-vesk_0.1.3~beta.1_amd64.deb\tversion:0.1.3-beta.1";
  // Two signatures are packed together: one over the file, and one over that signature's raw bytes
  // followed by the trusted comment. The second ties the file name and version to the first. The
  // key id must equal the one in the public key.
  const std::string signature = b64("untrusted comment: s\n" + b64("Ed" + id + s) + "\ntrusted comment: " + trusted +
                                    "\n" + b64(sign(s + trusted)) + "\n");
  auto& svc = h.agent.svc;
  // These answers have to last, because the manifest is fetched by the first pass and again by the
  // task at the end.
  svc.script_always("/dl/u.bin", {.status = 200, .body = file, .content_type = "application/octet-stream"});
  svc.script_always("/vesk/latest.json",
                    {.status = 200,
                     .body = R"({"version":"0.1.3-beta.1","platforms":{")" + std::string(update_target()) +
                             R"(":{"url":")" + svc.base_url() + R"(/dl/u.bin","signature":")" + signature + R"("}}})"});

  // Runs on this thread, so the slot, the notice and the menu can be checked as soon as it
  // returns.
  update_check_pass(h.app);
  EXPECT_EQ(pending_update_version(*h.app), "0.1.3-beta.1");
  ASSERT_EQ(h.notices.size(), 1u);
  EXPECT_EQ(h.notices[0],
            std::make_pair(std::string("Quillforge Vesk update ready"),
                           std::string("Choose Install update in the menu to get version 0.1.3-beta.1.")));
  EXPECT_TRUE(h.shell->menu_has("install_update"));

  // While an update waits, a pass checks nothing.
  const auto checks = svc.requests_to("/vesk/latest.json").size();
  update_check_pass(h.app);
  EXPECT_EQ(svc.requests_to("/vesk/latest.json").size(), checks);

  // Chosen in the tray: the agent stops, the installer gets the file, and the installed program
  // takes this one's place (this executable isn't started again).
  const auto handed = std::filesystem::temp_directory_path() / ("vesk-handed-" + std::to_string(::getpid()));
  h.app->installer = std::make_shared<PackageInstaller>(std::vector<std::string>{"cp", "{package}", handed.string()});
  handle_tray_menu_event(h.app, "install_update");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(h.shell->mutex);
    return h.shell->installed_started.has_value();
  }));
  EXPECT_EQ(h.shell->installed_started, "/usr/bin/quillforge-vesk");
  EXPECT_EQ(h.shell->restarts, 0);
  // Still the initial -1: on this path the shell is asked to start the installed program and not
  // to exit or restart.
  EXPECT_EQ(h.shell->exit_code, -1);
  EXPECT_TRUE(h.agent.agent->shutdown_token.is_cancelled());
  // The copy made by cp shows that the installer received the downloaded bytes unchanged.
  std::ifstream in(handed, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), file);
  std::filesystem::remove(handed);

  // The task waits its first delay, then passes; the stop token ends it.
  h.app->timings.first_update_check = 20ms;
  h.app->timings.update_interval = 10min;
  {
    std::lock_guard lock(h.app->pending_update.mutex);
    // An update left waiting would make the pass skip its check, so the slot is emptied first.
    h.app->pending_update.entry.reset();
  }
  // The agent was stopped by the install above, yet the check still finds the update, so it
  // doesn't rely on a running agent. The task is then in its long wait when the Harness cancels
  // the stop token.
  rt::spawn("test-update", [app = h.app] { update_check_task(app); });
  EXPECT_TRUE(eventually([&] { return pending_update_version(*h.app).has_value(); }));
}

}  // namespace
}  // namespace vesk::desktop
