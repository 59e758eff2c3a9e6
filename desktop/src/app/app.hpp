#pragma once
// The desktop program's application handle and what it reaches: the window/tray/event-loop
// shell (GTK in the program, a recording one in tests), the registrars, notifications, the
// managed state (VeskApp, PendingUpdate), and every handler, command and task of the shell.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/construct.hpp"
#include "agent/shared.hpp"
#include "app/app_config.hpp"
#include "json/value.hpp"
#include "rt/cancel.hpp"
#include "rt/channels.hpp"
#include "rt/locked.hpp"
#include "app/tray_model.hpp"
#include "app/update.hpp"
#include "linux/program.hpp"
#include "linux/xdg.hpp"

namespace vesk::desktop {

// What the desktop web-view shell does for the program. Window and tray calls are made on the
// UI thread; `post` and `emit` may be called from any thread.
class UiShell {
 public:
  virtual ~UiShell() = default;
  virtual bool has_main_window() = 0;
  virtual void show_main_window() = 0;  // unminimize, show, focus
  virtual void hide_main_window() = 0;
  // Runs `job` on the UI thread later; false when it can't be posted.
  virtual bool post(std::function<void()> job) = 0;
  // Sends an event with a JSON payload to every window's page.
  virtual void emit(std::string event, std::string payload_json) = 0;
  // The tray icon "main" with its image and menu; the menu's clicks come back through
  // handle_tray_menu_event.
  virtual std::expected<void, std::string> create_tray(const MenuModel& menu) = 0;
  virtual bool has_tray() = 0;
  // False once no tray host has shown the icon for a while (no panel, or none that takes tray
  // icons); true while one shows it or may still.
  virtual bool tray_shown() = 0;
  virtual std::expected<void, std::string> set_tray_menu(const MenuModel& menu) = 0;
  virtual void set_tray_title(const std::optional<std::string>& title) = 0;
  virtual void set_tray_tooltip(const std::string& tooltip) = 0;
  // Ends the program with `code` / starts it again with the same arguments / starts `program`
  // (an installed update of it) in its place with the same arguments. None returns in the
  // program.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  virtual void start_installed(const std::string& program) = 0;
};

struct DesktopTimings {
  std::chrono::milliseconds first_update_check = std::chrono::seconds(30);
  std::chrono::milliseconds update_interval = std::chrono::seconds(21600);
  // A burst of state changes (a reconnect publishes one per printer) reaches the page and the
  // tray once, as its latest state, this long after its first change.
  std::chrono::milliseconds state_settle = std::chrono::milliseconds(100);
  // How long the tray icon may wait for a host to show it before closing the window quits.
  std::chrono::milliseconds tray_host_grace = std::chrono::seconds(1);
};

// Whether the page shows, and whether it has missed a state change while it didn't: a hidden
// page gets no events, and the latest state when the window shows again.
struct PageState {
  std::mutex mutex;
  bool visible = false;
  bool stale = false;
};

// The slot for a downloaded update that waits to be installed.
struct PendingUpdate {
  std::mutex mutex;
  std::optional<std::pair<UpdateRecord, std::string>> entry;
};

struct App {
  AppConfig config;
  std::vector<std::string> args;  // the command line, program path first
  std::shared_ptr<UiShell> shell;
  std::shared_ptr<StartAtLogin> start_at_login;
  std::shared_ptr<SchemeRegistrar> schemes;
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::function<std::expected<void, std::string>(std::string_view target)> open_url;
  DesktopTimings timings;
  platform::EnvGet env;  // null: the process environment
  std::function<std::optional<std::string>()> dns_host_name;
  std::function<std::optional<std::string>()> physical_dns_host_name;
  // Builds the agent from the options of the set-up hook (tests add their folders here).
  std::function<std::expected<std::shared_ptr<agent::AgentShared>, std::string>(agent::AgentOptions)> make_agent;
  std::shared_ptr<const http::Client> update_client;  // null: the updater's own
  std::shared_ptr<const PackageInstaller> installer;  // null: the package manager's standard command
  // What an installed update put in place of this program, started after a successful install.
  std::string installed_program = std::string(kPackagedProgram);
  // Ends the shell's own waits; cancelled only when the program ends (and by tests).
  rt::CancellationToken stop;

  // Managed state.
  rt::Locked<std::shared_ptr<agent::AgentShared>> vesk_app;  // VeskApp; null until the set-up hook
  PendingUpdate pending_update;
  rt::Locked<std::string> service_url;
  PageState page;
  std::optional<MenuModel> tray_menu;  // what the tray menu shows (UI thread only)

  std::shared_ptr<agent::AgentShared> agent() { return vesk_app.get(); }
};

using AppHandle = std::shared_ptr<App>;

// An App with the real facilities of this system, but no shell yet.
AppHandle make_app(AppConfig config, std::vector<std::string> args);

// ---- Set-up (runs once on the UI thread) ----
std::expected<void, std::string> setup_app(const AppHandle& app, bool background);

// ---- Window ----
void show_main_window(App& app);
void hide_main_window(App& app);
// The window-event hook's close request: hide instead of closing; where no tray host shows the
// icon, closing is the only way the user can end the program, so it quits (quit_app).
void handle_close_request(App& app);
// The state event for the page: sent while the window shows, else kept for when it shows.
void send_state_to_page(App& app, const agent::StateSnapshot& snapshot);

// ---- Commands ----
struct CommandReply {
  // The JSON text of a success answer, or the error message.
  std::expected<std::string, std::string> value;
};
struct CommandCall {
  std::string name;
  json::Value args;  // an object
  // Called once, on any thread.
  std::function<void(CommandReply)> respond;
};
// True when the name is one of the seven commands (it is then answered, now or later).
bool dispatch_command(const AppHandle& app, CommandCall call);
// The error of a call whose name matches no command.
std::string command_not_found(std::string_view name);
void open_page(App& app, std::string_view page);

inline constexpr std::string_view kBambuConnectDownload = "https://bambulab.com/en/software/bambu-connect";

// ---- Second launch and deep links ----
void on_second_instance(const AppHandle& app, std::span<const std::string> args, std::string_view cwd);
void handle_opened_urls(const AppHandle& app, std::string_view payload);
void handle_deep_link(const AppHandle& app, std::string_view url);

// ---- State event, notices, start at login ----
void state_watch_task(AppHandle app, rt::WatchReceiver<agent::StateSnapshot> rx);
void notice_forward_task(AppHandle app, rt::BroadcastReceiver<agent::Notice> rx);
void apply_start_at_login_default(App& app, agent::AgentShared& agent);

// ---- Tray ----
std::optional<std::string> pending_update_version(App& app);
MenuModel build_tray_menu(App& app, const agent::StateSnapshot& snapshot);
void refresh_tray(const AppHandle& app, const agent::StateSnapshot& snapshot);
void handle_tray_menu_event(const AppHandle& app, std::string_view id);
void handle_tray_icon_event(App& app, TrayIconEvent event);

// ---- Updates and quitting ----
void update_check_task(AppHandle app);
// One pass of the update check (steps 2 to 7); the task waits around it.
void update_check_pass(const AppHandle& app);
std::expected<Updater, std::string> build_updater(App& app);
void install_update_and_restart(AppHandle app, const UpdateRecord& update, const std::string& bytes);
void quit_app(App& app);
// The session's stop signal (log-out, shutdown): stops the agent and exits with 0, leaving a
// waiting update uninstalled.
void quit_on_signal(App& app);

inline constexpr std::string_view kUpdateReadyTitle = "Quillforge Vesk update ready";
inline constexpr std::string_view kStateEvent = "vesk://state";

}  // namespace vesk::desktop
