#pragma once
// The tray icon as a StatusNotifierItem on the session bus, the tray protocol of KDE Plasma,
// GNOME's AppIndicator extension, Xfce, LXQt, waybar and others. The item registers with
// org.kde.StatusNotifierWatcher whenever one runs (a panel that restarts brings its watcher
// back, and the item registers again); the host draws the icon, the tooltip and the menu, which
// the item exports through DbusMenu.

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "app/tray_model.hpp"
#include "gtk/dbusmenu.hpp"

namespace vesk::desktop {

class SniItem {
 public:
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::string argb;  // ARGB32 pixels, each in network byte order
  };
  struct Handlers {
    std::function<void(TrayIconEvent)> icon;
    std::function<void(const std::string& id)> menu;
    std::function<void()> changed;  // shown() may have changed
  };

  // Handlers run on the UI thread, the thread that calls start().
  SniItem(GDBusConnection* bus, Handlers handlers, std::vector<Pixmap> icon);
  ~SniItem();
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  std::expected<void, std::string> start();
  // Registered with a watcher that has a host to show it.
  bool shown() const { return registered_ && host_; }
  // Known either way: no watcher runs, or the one that runs has answered.
  bool settled() const { return settled_; }
  void set_menu(const MenuModel& menu) { menu_.set(menu); }
  void set_title(const std::string& title);
  void set_label(const std::string& label);
  void set_tooltip(const std::string& tooltip);

 private:
  static void on_call(GDBusConnection*, const char* sender, const char* path, const char* iface, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                   const char* name, GError** error, gpointer self);
  static void on_watcher_signal(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                const char* signal, GVariant* params, gpointer self);

  void watcher_appeared(const char* owner);
  void watcher_vanished();
  void register_item();
  void refused(const char* why);
  void stop_retry();
  void ask_for_host();
  void emit(const char* signal, GVariant* params);
  void set_state(bool registered, bool host, bool settled = true);

  GDBusConnection* bus_;
  Handlers handlers_;
  std::vector<Pixmap> icon_;
  DbusMenu menu_;
  std::string name_;
  std::string title_;
  std::string label_;
  std::string tooltip_;
  unsigned registration_ = 0;
  unsigned own_id_ = 0;
  unsigned watch_id_ = 0;
  unsigned signal_id_ = 0;
  bool acquired_ = false;
  std::string watcher_;  // the watcher's unique name while one runs
  GCancellable* pending_ = nullptr;
  unsigned retry_source_ = 0;
  int refusals_ = 0;  // of the registration with the present watcher
  bool registered_ = false;
  bool host_ = false;
  bool settled_ = false;
};

}  // namespace vesk::desktop
