/*
 * Joins the agent, which holds the link and the printers, to the window, the tray and the system's
 * start-up and link handling. The set-up builds the agent, stores it in the App, creates the tray
 * and only then starts the background tasks. From there state flows outwards: a watch task sends
 * each settled snapshot to the page and posts a tray refresh to the UI thread. Page commands, tray
 * clicks and deep links flow inwards, and work that may take long moves to a task of its own. The
 * page's flags and the waiting update are shared between threads, each under its own mutex. Both
 * ordinary quitting and installing an update stop the agent first.
 */
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "agent/lifecycle.hpp"
#include "agent/pairing.hpp"
#include "agent/unlink.hpp"
#include "app/app.hpp"
#include "app/deep_link.hpp"
#include "app/entry.hpp"
#include "log/log.hpp"
#include "platform/host_name.hpp"
#include "platform/shell.hpp"
#include "rt/task.hpp"

namespace vesk::desktop {

using agent::AgentShared;
using agent::StateSnapshot;

namespace {

auto desktop_log() { return log::get(log::kDesktop); }
auto tray_log() { return log::get(log::kTray); }

std::optional<std::string> env_value(const App& app, std::string_view name) {
  if (app.env) return app.env(name);
  return platform::get_env(name);
}

// A call without a responder is dropped silently, so handlers needn't check for one.
void reply(const CommandCall& call, std::expected<std::string, std::string> value) {
  if (call.respond) call.respond(CommandReply{std::move(value)});
}

std::string missing_state(std::string_view command) {
  return fmt::format("command {} can't run yet: the program's state (`state`) isn't set up", command);
}

}  // namespace

AppHandle make_app(AppConfig config, std::vector<std::string> args) {
  auto app = std::make_shared<App>();
  const ProgramLocation program = locate_program(running_executable(args.empty() ? std::string_view("quillforge-vesk")
                                                                                 : std::string_view(args.front())),
                                                 platform::process_env());
  auto dirs = xdg_dirs(platform::process_env());
  std::filesystem::path autostart_entry;
  std::optional<SchemeRegistrar::Places> places;
  // Without the XDG folders the autostart path stays empty and the registrar gets no places; the
  // App is still built.
  if (dirs) {
    autostart_entry = dirs->config_home / "autostart" / std::string(kDesktopEntryName);
    places = SchemeRegistrar::Places{dirs->data_home / "applications", dirs->config_home / "mimeapps.list"};
  }
  app->start_at_login =
      std::make_shared<XdgAutostart>(autostart_entry,
                                     std::vector<std::string>{program.path, std::string(kBackgroundArg)});
  // The registrar reads the schemes, the arguments and the program path here, so `config` and
  // `args` may be moved into the App only further down.
  app->schemes = std::make_shared<SchemeRegistrar>(config.schemes, program.path, places, args, deep_link_rules(),
                                                   program.place != ProgramPlace::package);
  app->open_url = [](std::string_view target) { return platform::open_with_shell(target); };
  app->dns_host_name = [] { return platform::dns_host_name(); };
  app->physical_dns_host_name = [] { return platform::physical_dns_host_name(); };
  app->make_agent = [](agent::AgentOptions options) { return agent::new_agent(std::move(options)); };
  app->config = std::move(config);
  app->args = std::move(args);
  return app;
}

// ---------------------------------------------------------------- set-up

std::expected<void, std::string> setup_app(const AppHandle& app, bool background) {
  const std::string version = app->config.version;
  // The address in the environment takes part in choosing the service, with the built-in one as
  // the fallback. The result is also stored in the App, where build_updater reads it.
  const auto url_value = env_value(*app, "QUILLFORGE_URL");
  const std::string server = service_url_from(url_value ? url_value->c_str() : nullptr, kBuiltInServiceUrl);
  const std::string device =
      device_name_from(app->dns_host_name ? app->dns_host_name() : std::nullopt,
                       app->physical_dns_host_name
                           ? app->physical_dns_host_name
                           : std::function<std::optional<std::string>()>([] { return std::nullopt; }));

  agent::AgentOptions options;
  options.server = server;
  options.version = version;
  options.device_name = device;
  options.discovery_time = std::chrono::seconds(6);
  options.opener = std::make_shared<launcher::SystemOpener>();
  auto built = app->make_agent(std::move(options));
  // A failure up to here leaves the App without an agent, and no task has been started yet.
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<AgentShared> agent = std::move(*built);

  *app->service_url.lock() = server;
  *app->vesk_app.lock() = agent;
  {
    std::lock_guard lock(app->pending_update.mutex);
    app->pending_update.entry.reset();
  }

  {
    // The tray is made before any task runs, so no refresh can come before its creation. The menu
    // is remembered only once it has been created, because refresh_tray compares against it.
    const StateSnapshot snapshot = agent::current_snapshot(*agent);
    MenuModel menu = build_tray_menu(*app, snapshot);
    if (auto ok = app->shell->create_tray(menu); !ok) return std::unexpected(ok.error());
    app->tray_menu = std::move(menu);
  }

  rt::spawn("agent-start", [agent] { agent::start_agent(agent); });
  rt::spawn("state-watch", [app, rx = agent->state_tx.subscribe()]() mutable { state_watch_task(app, std::move(rx)); });
  rt::spawn("notice-forward", [app, rx = agent::subscribe_notices(*agent)]() mutable { notice_forward_task(app, rx); });

  if (auto ok = app->schemes->register_schemes(); !ok) desktop_log()->warn("deep links: {}", ok.error());
  // An entry of an earlier run may start the program from where it no longer is (another
  // AppImage path, a build tree before the package); it is brought up to date.
  if (auto enabled = app->start_at_login->is_enabled(); enabled && *enabled) {
    if (auto ok = app->start_at_login->enable(); !ok) desktop_log()->warn("start at login: {}", ok.error());
  }
  // The App owns the registrar, so its listener holds the App weakly; a strong handle kept there
  // would form a cycle and the App would never be freed.
  std::weak_ptr<App> weak = app;
  app->schemes->listen([weak](const std::string& payload) {
    if (auto a = weak.lock()) handle_opened_urls(a, payload);
  });
  // Links from the command line come after the agent has been stored, because handle_deep_link
  // needs it to start pairing.
  if (auto urls = app->schemes->start_urls()) {
    for (const auto& u : *urls) handle_deep_link(app, u);
  }

  // Covers a program that starts already linked; one that is linked later gets the default from
  // state_watch_task.
  if (agent::is_linked(*agent)) apply_start_at_login_default(*app, *agent);
  rt::spawn("update-check", [app] { update_check_task(app); });
  // Only an unlinked program started by hand opens its window. One started with the background
  // argument, as the autostart entry does, stays in the tray.
  if (!agent::is_linked(*agent) && !background) show_main_window(*app);
  return {};
}

// ---------------------------------------------------------------- window

void show_main_window(App& app) {
  if (!app.shell || !app.shell->has_main_window()) return;
  app.shell->show_main_window();
  std::lock_guard lock(app.page.mutex);
  app.page.visible = true;
  // All changes missed while hidden collapse into this single event with the current state. It is
  // sent with the page mutex held, so an `emit` that called back into these window functions on
  // the same thread would deadlock.
  if (!std::exchange(app.page.stale, false)) return;
  if (auto agent = app.agent()) {
    app.shell->emit(std::string(kStateEvent), agent::write_state_snapshot(agent::current_snapshot(*agent)));
  }
}

void hide_main_window(App& app) {
  if (!app.shell || !app.shell->has_main_window()) return;
  app.shell->hide_main_window();
  std::lock_guard lock(app.page.mutex);
  app.page.visible = false;
}

void handle_close_request(App& app) {
  if (app.shell && app.shell->has_tray() && !app.shell->tray_shown()) {
    quit_app(app);
    return;
  }
  hide_main_window(app);
}

void send_state_to_page(App& app, const StateSnapshot& snapshot) {
  // Under the page lock, so a window shown at the same moment gets this state or a later one.
  std::lock_guard lock(app.page.mutex);
  if (!app.page.visible) {
    // Only the fact of a change is kept, not the snapshot; show_main_window takes a fresh one,
    // which can't be older than the change missed here.
    app.page.stale = true;
    return;
  }
  app.shell->emit(std::string(kStateEvent), agent::write_state_snapshot(snapshot));
}

// ---------------------------------------------------------------- commands

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// The page name selects one of a few fixed destinations and is never used as an address itself. An
// unknown name does nothing.
void open_page(App& app, std::string_view page) {
  auto agent = app.agent();
  if (!agent) return;
  std::string address;
  if (page == "help") {
    address = agent::service_page_url(*agent, "/vesk");
  } else if (page == "printers") {
    address = agent::service_page_url(*agent, "/dashboard/printers");
  } else if (page == "verification") {
    auto snapshot = agent::current_snapshot(*agent);
    // The verification address exists only while the state holds a pairing, so begin_pairing has
    // to succeed before this page can open.
    if (!snapshot.pairing) return;
    address = snapshot.pairing->verification_url;
  } else if (page == "bambu_connect") {
    address = std::string(kBambuConnectDownload);
  } else {
    return;
  }
  auto opened = app.open_url ? app.open_url(address) : platform::open_with_shell(address);
  if (!opened) desktop_log()->warn("couldn't open {}: {}", page, opened.error());
}

namespace {

// Each command answers its call, now or from a task of its own (which then takes it over).
using CommandHandler = void (*)(const AppHandle& app, CommandCall& call);

void get_state_command(const AppHandle& app, CommandCall& call) {
  auto agent = app->agent();
  if (!agent) return reply(call, std::unexpected(missing_state(call.name)));
  reply(call, agent::write_state_snapshot(agent::current_snapshot(*agent)));
}

void start_pairing_command(const AppHandle& app, CommandCall& call) {
  // The call moves into the task so that it outlives dispatch_command, and the caller isn't held
  // while pairing begins. The task then owes the answer on each of its paths.
  rt::spawn("cmd-pairing", [app, call = std::move(call)] {
    auto agent = app->agent();
    if (!agent) return reply(call, std::unexpected(missing_state(call.name)));
    auto info = agent::begin_pairing(agent);
    if (!info) return reply(call, std::unexpected(info.error()));
    open_page(*app, "verification");
    reply(call, agent::write_pairing_info(*info));
  });
}

void cancel_pairing_command(const AppHandle& app, CommandCall& call) {
  auto agent = app->agent();
  if (!agent) return reply(call, std::unexpected(missing_state(call.name)));
  agent::cancel_pairing(*agent);
  // Replies carry JSON text, so a command without a result answers with the text null, not with an
  // empty string.
  reply(call, std::string("null"));
}

void open_command(const AppHandle& app, CommandCall& call) {
  auto agent = app->agent();
  if (!agent) return reply(call, std::unexpected(missing_state(call.name)));
  const json::Value* page = call.args.find("page");
  if (!page) return reply(call, std::unexpected("command open is missing its argument `page`"));
  auto text = page->as_string();
  if (!text) return reply(call, std::unexpected("command open needs its argument `page` as a text"));
  // Only a missing or non-text argument is an error. An unknown page, or one that couldn't be
  // opened, still answers with null.
  open_page(*app, *text);
  reply(call, std::string("null"));
}

void scan_command(const AppHandle& app, CommandCall& call) {
  auto agent = app->agent();
  if (!agent) return reply(call, std::unexpected(missing_state(call.name)));
  rt::spawn("cmd-scan", [agent] { agent::spawn_scan(agent); });
  // Answers at once, without waiting for the scan; what it finds reaches the page through state
  // events.
  reply(call, std::string("null"));
}

void done_command(const AppHandle& app, CommandCall& call) {
  // Hides the window directly on the calling thread, so commands have to be dispatched on the UI
  // thread.
  hide_main_window(*app);
  reply(call, std::string("null"));
}

void unlink_command(const AppHandle& app, CommandCall& call) {
  rt::spawn("cmd-unlink", [app, call = std::move(call)] {
    auto agent = app->agent();
    if (!agent) return reply(call, std::unexpected(missing_state(call.name)));
    // The answer follows only after the unlinking has returned, unlike the scan command's.
    agent::unlink_this_computer(agent);
    reply(call, std::string("null"));
  });
}

struct NamedCommand {
  std::string_view name;
  CommandHandler handler;
};

// The names are what the page sends. The size must follow the entries: too many won't compile,
// while too few would leave an entry with an empty name and a null handler, which a call with an
// empty name would then run.
constexpr std::array<NamedCommand, 7> kCommands{{
    {"get_state", get_state_command},
    {"start_pairing", start_pairing_command},
    {"cancel_pairing", cancel_pairing_command},
    {"open", open_command},
    {"scan", scan_command},
    {"done", done_command},
    {"unlink", unlink_command},
}};

}  // namespace

bool dispatch_command(const AppHandle& app, CommandCall call) {
  for (const auto& command : kCommands) {
    if (command.name == call.name) {
      // The handler may move the call away, so it mustn't be read after this line.
      command.handler(app, call);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- second launch, deep links

void on_second_instance(const AppHandle& app, std::span<const std::string> args, std::string_view /*cwd*/) {
  app->schemes->handle_args(args);
  // A launch that carries a link leaves the window to handle_deep_link, which shows it only for a
  // link it accepts. A plain second launch just brings the window up.
  if (has_scheme_prefix_argument(args)) return;
  show_main_window(*app);
}

void handle_opened_urls(const AppHandle& app, std::string_view payload) {
  auto urls = parse_opened_urls(payload);
  if (!urls) return;
  for (const auto& u : *urls) handle_deep_link(app, u);
}

void handle_deep_link(const AppHandle& app, std::string_view url) {
  auto action = deep_link_action(url);
  // A link that gives no action is ignored before anything is shown.
  if (!action) return;
  show_main_window(*app);
  if (*action != "link") return;
  auto agent = app->agent();
  // Pairing starts only from the unlinked state; on a linked computer the link merely shows the
  // window.
  if (!agent || agent::current_snapshot(*agent).link != api::LinkState::unlinked) return;
  rt::spawn("deep-link-pair", [app, agent] {
    if (agent::begin_pairing(agent)) open_page(*app, "verification");
  });
}

// ---------------------------------------------------------------- state event, notices

void state_watch_task(AppHandle app, rt::WatchReceiver<StateSnapshot> rx) {
  // Each round covers one burst. With the default of 100 ms, changes at 0, 20 and 60 ms are sent
  // once, at about 100 ms, with the state of that moment. Both waits end when the program stops.
  while (rx.changed(app->stop)) {
    // Let the burst settle: the page and the tray get its latest state once.
    if (!rt::sleep_for(app->stop, app->timings.state_settle)) return;
    StateSnapshot snapshot = rx.borrow_and_update();
    if (snapshot.link == api::LinkState::linked) {
      if (auto agent = app->agent()) apply_start_at_login_default(*app, *agent);
    }
    // The page is served before the snapshot is moved into the job below. Sending to the page is
    // allowed from this thread, but tray calls aren't, so the refresh is posted to the UI thread.
    send_state_to_page(*app, snapshot);
    app->shell->post([app, snapshot = std::move(snapshot)] { refresh_tray(app, snapshot); });
  }
}

void notice_forward_task(AppHandle app, rt::BroadcastReceiver<agent::Notice> rx) {
  for (;;) {
    auto notice = rx.recv(app->stop);
    if (!notice) return;  // closed, lagged, or the program ends
    if (app->notify) app->notify(notice->title, notice->body);
  }
}

void apply_start_at_login_default(App& app, AgentShared& agent) {
  // Any recorded setting stands, also a recorded "off", so the default is applied at most until
  // one is stored and never overrides the user's choice.
  if (agent::start_at_login_setting(agent).has_value()) return;
  if (auto ok = app.start_at_login->enable(); !ok) {
    desktop_log()->warn("start at login: {}", ok.error());
    // Nothing is recorded after a failure, so the next linked state or the next start tries again.
    return;
  }
  agent::set_start_at_login(agent, true);
}

// ---------------------------------------------------------------- tray

std::optional<std::string> pending_update_version(App& app) {
  std::lock_guard lock(app.pending_update.mutex);
  if (!app.pending_update.entry) return std::nullopt;
  return app.pending_update.entry->first.version;
}

MenuModel build_tray_menu(App& app, const StateSnapshot& snapshot) {
  return tray_menu_model(snapshot, pending_update_version(app), app.start_at_login->is_enabled());
}

void refresh_tray(const AppHandle& app, const StateSnapshot& snapshot) {
  if (!app->shell->has_tray()) return;
  // A change the menu doesn't show (a find on the network, a job's progress) leaves it alone.
  MenuModel menu = build_tray_menu(*app, snapshot);
  if (menu != app->tray_menu) {
    if (auto ok = app->shell->set_tray_menu(menu); ok) {
      // The remembered menu changes only when the shell took the new one. After a failure the two
      // still differ, and the next refresh tries again.
      app->tray_menu = std::move(menu);
    } else {
      tray_log()->warn("tray menu: {}", ok.error());
    }
  }
  app->shell->set_tray_title(tray_title(snapshot));
  app->shell->set_tray_tooltip(tray_tooltip(snapshot));
}

void handle_tray_menu_event(const AppHandle& app, std::string_view id) {
  // Clicks can't come before the agent is there, because setup_app stores it before it creates the
  // tray.
  auto agent = app->agent();
  if (!agent) return;
  if (id == "link" || id == "show") {
    show_main_window(*app);
  } else if (id == "scan") {
    rt::spawn("tray-scan", [agent] { agent::spawn_scan(agent); });
  } else if (id == "quit") {
    quit_app(*app);
  } else if (id == "unlink") {
    rt::spawn("tray-unlink", [agent] { agent::unlink_this_computer(agent); });
    // The window shows without waiting for the unlinking; its page follows the change through the
    // state event.
    show_main_window(*app);
  } else if (id == "add_printer" || id == "open_printers") {
    open_page(*app, "printers");
  } else if (id == "start_at_login") {
    auto enabled = app->start_at_login->is_enabled();
    bool setting;
    std::expected<void, std::string> changed;
    // Toggles what the system reports, not the stored setting. When the report itself is an error,
    // it counts as off and the click turns it on.
    if (enabled && *enabled) {
      changed = app->start_at_login->disable();
      setting = false;
    } else {
      changed = app->start_at_login->enable();
      setting = true;
    }
    if (!changed) tray_log()->warn("start at login: {}", changed.error());
    // Turning it off has to be recorded too: without a stored value, apply_start_at_login_default
    // would switch it on again at the next linked state.
    agent::set_start_at_login(*agent, setting);
    refresh_tray(app, agent::current_snapshot(*agent));
  } else if (id == "install_update") {
    std::optional<std::pair<UpdateRecord, std::string>> entry;
    {
      std::lock_guard lock(app->pending_update.mutex);
      // The entry is taken out under the lock, so a second click, or quitting meanwhile, finds an
      // empty slot and doesn't install the same download twice.
      entry = std::exchange(app->pending_update.entry, std::nullopt);
    }
    if (!entry) return;
    // The install blocks (verification, the installer); the UI thread stays free meanwhile.
    rt::spawn("update-install", [app, entry = std::move(*entry)]() mutable {
      install_update_and_restart(app, entry.first, entry.second);
    });
  }
}

void handle_tray_icon_event(App& app, TrayIconEvent event) {
  if (event.kind == TrayIconEvent::Kind::double_click) show_main_window(app);
}

// ---------------------------------------------------------------- updates, quitting

std::expected<Updater, std::string> build_updater(App& app) {
  // Built anew for each check and each install, so it uses the service address the App holds at
  // that moment.
  return Updater::build(updater_settings(app.config, app.service_url.get()), app.config.version, app.update_client,
                        app.installer);
}

void update_check_pass(const AppHandle& app) {
  {
    std::lock_guard lock(app->pending_update.mutex);
    // A waiting update stops further checks until it is taken out. The lock is released before the
    // network calls; otherwise the UI thread would wait for a whole download when it builds the
    // menu.
    if (app->pending_update.entry) return;
  }
  auto updater = build_updater(*app);
  if (!updater) {
    desktop_log()->info("updater: {}", updater.error());
    return;
  }
  auto offered = updater->check(app->stop);
  if (!offered) {
    desktop_log()->info("update check: {}", offered.error());
    return;
  }
  // Two levels: the outer value says whether the check worked, the inner one whether there is an
  // update. None on offer isn't logged.
  if (!*offered) return;
  UpdateRecord update = std::move(**offered);
  auto bytes = updater->download(update, app->stop);
  if (!bytes) {
    desktop_log()->info("update download: {}", bytes.error());
    return;
  }
  desktop_log()->info("downloaded update {}", update.version);
  // Copied now because the record is moved into the slot before the notification names the
  // version.
  const std::string version = update.version;
  {
    std::lock_guard lock(app->pending_update.mutex);
    // The slot is filled only after a complete download, so a filled slot always has its bytes.
    app->pending_update.entry.emplace(std::move(update), std::move(*bytes));
  }
  if (app->notify) {
    app->notify(std::string(kUpdateReadyTitle),
                fmt::format("Choose Install update in the menu to get version {}.", version));
  }
  if (auto agent = app->agent()) {
    // A downloaded update isn't a change of the agent's state, so state_watch_task wouldn't wake
    // for it; the menu needs this refresh of its own to offer the install.
    app->shell->post([app, snapshot = agent::current_snapshot(*agent)] { refresh_tray(app, snapshot); });
  }
}

void update_check_task(AppHandle app) {
  // By default the first check comes 30 s after the start and later ones 21600 s, or 6 hours,
  // after the previous pass ended. A stop ends either wait and the task.
  if (!rt::sleep_for(app->stop, app->timings.first_update_check)) return;
  for (;;) {
    update_check_pass(app);
    if (!rt::sleep_for(app->stop, app->timings.update_interval)) return;
  }
}

namespace {

std::expected<void, std::string> install(App& app, const UpdateRecord& update, const std::string& bytes) {
  auto updater = build_updater(app);
  if (!updater) return std::unexpected(updater.error());
  return updater->install(update, bytes);
}

}  // namespace

void install_update_and_restart(AppHandle app, const UpdateRecord& update, const std::string& bytes) {
  if (auto agent = app->agent()) agent::stop_agent(*agent);
  auto ok = install(*app, update, bytes);
  // The package manager doesn't start the program again: the new version takes this one's place.
  if (ok) return app->shell->start_installed(app->installed_program);
  desktop_log()->warn("update install: {}", ok.error());
  // The agent is already stopped, so after a failed install the program starts afresh instead of
  // running on without it. The download is gone with this process; the new one checks again.
  app->shell->restart();
}

void quit_app(App& app) {
  if (auto agent = app.agent()) agent::stop_agent(*agent);
  desktop_log()->debug("quit: the agent is stopped");
  {
    // Quitting also installs a waiting update. The lock is held throughout, so nothing called from
    // `install` may touch the slot: the mutex isn't recursive. A failed install is only logged and
    // doesn't keep the program from ending.
    std::lock_guard lock(app.pending_update.mutex);
    auto entry = std::exchange(app.pending_update.entry, std::nullopt);
    if (entry) {
      if (auto ok = install(app, entry->first, entry->second); !ok)
        desktop_log()->warn("update install: {}", ok.error());
    }
  }
  // Stands outside the block so that the lock is released first; `exit` doesn't return in the
  // program, and a guard still in scope would never let go.
  app.shell->exit(0);
}

void quit_on_signal(App& app) {
  if (auto agent = app.agent()) agent::stop_agent(*agent);
  desktop_log()->debug("quit: the agent is stopped");
  app.shell->exit(0);
}

}  // namespace vesk::desktop
