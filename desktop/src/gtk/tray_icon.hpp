#pragma once
// The tray icon "main" on every Linux desktop: a StatusNotifierItem where a watcher with a host
// runs, else an icon in the X11 system tray, else nowhere. It follows hosts that come and go
// (a panel restart), and tells whether any host shows the icon, which decides what closing the
// window does: with no host, closing it is the only way out, so it quits.

#include <gtk/gtk.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/tray_model.hpp"

namespace vesk::desktop {

class SniItem;
class XembedIcon;

class TrayIcon {
 public:
  struct Handlers {
    std::function<void(TrayIconEvent)> icon;
    std::function<void(const std::string& id)> menu;
  };

  // On the UI thread. `small` is the 32-pixel tray image, `large` the 128-pixel one; `grace` is
  // how long the icon may wait for a host before it counts as shown nowhere.
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(Handlers handlers, const MenuModel& menu,
                                                                      GdkPixbuf* small, GdkPixbuf* large,
                                                                      std::chrono::milliseconds grace);
  ~TrayIcon();

  void set_menu(const MenuModel& menu);
  void set_title(const std::optional<std::string>& title);
  void set_tooltip(const std::string& tooltip);
  // False once no host has shown the icon for the grace time; true while one does or may yet.
  bool shown() const { return !hostless_; }

 private:
  TrayIcon(Handlers handlers, std::chrono::milliseconds grace);
  void update();

  Handlers handlers_;
  std::chrono::milliseconds grace_;
  std::unique_ptr<SniItem> sni_;
  std::unique_ptr<XembedIcon> xembed_;
  guint grace_timer_ = 0;
  bool hostless_ = false;
  enum class Host { undecided, sni, xembed, none } host_ = Host::undecided;
};

}  // namespace vesk::desktop
