#pragma once
// The tray icon in an X11 system tray (the XEmbed protocol of trayer, stalonetray, older panels),
// through GtkStatusIcon, for sessions that have such a tray but no StatusNotifierWatcher. A left
// click opens the menu once the double-click time has passed without a second click; a double
// click is reported instead of opening it; the right button opens the menu at once.

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "app/tray_model.hpp"

namespace vesk::desktop {

class XembedIcon {
 public:
  struct Handlers {
    std::function<void(TrayIconEvent)> icon;
    std::function<void(const std::string& id)> menu;
    std::function<void()> changed;  // embedded() may have changed
  };

  // `small` is the 32-pixel image, `large` a bigger one for trays that ask for more.
  XembedIcon(Handlers handlers, GdkPixbuf* small, GdkPixbuf* large);
  ~XembedIcon();
  XembedIcon(const XembedIcon&) = delete;
  XembedIcon& operator=(const XembedIcon&) = delete;

  // Offered to the X tray only while visible; hidden, no status icon exists.
  void set_visible(bool visible);
  bool embedded() const;
  void set_menu(const MenuModel& menu);
  void set_title(const std::string& title);
  void set_tooltip(const std::string& tooltip);

 private:
  static gboolean on_press(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
  static gboolean on_size(GtkStatusIcon* icon, int size, gpointer self);
  void make_icon();
  void drop_icon();
  void popup(guint button, guint32 time);
  GtkWidget* build(const MenuModel& menu);

  Handlers handlers_;
  GdkPixbuf* small_;
  GdkPixbuf* large_;
  GObject* icon_ = nullptr;  // the GtkStatusIcon, only while visible
  GtkWidget* menu_ = nullptr;
  MenuModel model_;
  guint pending_popup_ = 0;
  guint pending_button_ = 0;
  guint32 pending_time_ = 0;
  std::string title_;
  std::string tooltip_;
};

}  // namespace vesk::desktop
