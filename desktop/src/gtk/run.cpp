#include "gtk/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/entry.hpp"
#include "gtk/gtk_shell.hpp"
#include "log/log.hpp"

namespace vesk::desktop {
namespace {

[[noreturn]] void fail_start(const std::string& why) {
  std::fprintf(stderr, "Quillforge Vesk couldn't start: %s\n", why.c_str());
  std::fflush(stderr);
  std::exit(101);
}

// Shared by run() and the GLib callbacks, which receive it as their data pointer. A status other
// than 0 outranks the result of g_application_run.
struct Runner {
  AppHandle app;
  bool background = false;
  bool set_up = false;
  int status = 0;
};

int on_command_line(GApplication* gapp, GApplicationCommandLine* cmdline, gpointer data) {
  auto* r = static_cast<Runner*>(data);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);

  if (!r->set_up) {
    // The first launch: this process is the running instance.
    r->set_up = true;
    // The window starts hidden, so this hold keeps the loop alive after the handler returns.
    g_application_hold(gapp);
    r->app->shell = make_gtk_shell(r->app, gapp);
    if (auto ok = setup_app(r->app, r->background); !ok) {
      std::fprintf(stderr, "Quillforge Vesk: %s\n", ok.error().c_str());
      std::fflush(stderr);
      // The handler still returns 0 after a failed set-up; run() takes the exit code from here.
      r->status = 1;
      g_application_release(gapp);
      g_application_quit(gapp);
    }
    return 0;
  }
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  on_second_instance(r->app, args, cwd ? cwd : "");
  return 0;
}

gboolean on_stop_signal(gpointer data) {
  // The session ends the program (log-out, shutdown): Quit, but a waiting update stays for the
  // next start, which looks for it again; an install's password prompt has no place in a log-out.
  auto* r = static_cast<Runner*>(data);
  quit_on_signal(*r->app);
  return G_SOURCE_REMOVE;
}

}  // namespace

void run(int argc, char** argv) {
  log::init_from_env();
  std::vector<std::string> args(argv, argv + argc);
  const bool background = background_flag(args);

  auto config = build_app_config();
  if (!config) fail_start(config.error());
  // Answered here, before the display or a running instance is looked for.
  switch (const CommandLine line = read_command_line(args); line.action) {
    case CommandLine::Action::help:
      std::fputs(usage_text().c_str(), stdout);
      std::fflush(stdout);
      std::exit(0);
    case CommandLine::Action::version:
      std::printf("%s %s\n", config->product_name.c_str(), config->version.c_str());
      std::fflush(stdout);
      std::exit(0);
    case CommandLine::Action::unknown_option:
      std::fprintf(stderr, "quillforge-vesk: unknown option %s\n%s", line.option.c_str(), usage_text().c_str());
      std::fflush(stderr);
      std::exit(2);
    case CommandLine::Action::run: break;
  }
  // The class of every X11 window, the tray icon's included, whatever the executable is called.
  g_set_prgname("quillforge-vesk");
  // The window draws no GL (its web view paints without it): GDK would otherwise load the GL
  // driver when it opens the display, and the driver stays resident for the whole run.
  // GDK reads the setting once, as it opens the display; the programs this one starts (the
  // browser, a slicer) get the environment as it was.
  const bool gl_set = g_getenv("GDK_GL") != nullptr;
  if (!gl_set) g_setenv("GDK_GL", "disable", TRUE);
  const bool display = gtk_init_check(nullptr, nullptr);
  if (!gl_set) g_unsetenv("GDK_GL");
  if (!display) fail_start("the display can't be opened");

  const std::string identifier = config->identifier;
  const std::string product = config->product_name;
  static Runner runner;  // lives as long as the process
  runner.app = make_app(std::move(*config), args);
  runner.background = background;

  // Facilities, in order: one running instance, deep links, notifications, start at login
  // (made with "--background" by make_app), updates (built from the configuration when used).
  GtkApplication* gapp = gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(gapp, "command-line", G_CALLBACK(on_command_line), &runner);
  if (!notify_init(product.c_str())) {
    log::get(log::kDesktop)->debug("notifications aren't available");
  }
  runner.app->notify = [](const std::string& title, const std::string& body) { show_notification(title, body); };

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gapp), nullptr, &error)) {
    std::string why = error ? error->message : "the application can't be registered";
    if (error) g_error_free(error);
    fail_start(why);
  }
  if (!g_application_get_is_remote(G_APPLICATION(gapp))) {
    g_unix_signal_add(SIGTERM, on_stop_signal, &runner);
    g_unix_signal_add(SIGINT, on_stop_signal, &runner);
  }
  const int status = g_application_run(G_APPLICATION(gapp), argc, argv);
  std::fflush(stdout);
  std::_Exit(runner.status != 0 ? runner.status : status);
}

}  // namespace vesk::desktop
