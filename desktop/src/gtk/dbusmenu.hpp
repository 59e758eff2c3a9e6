#pragma once
// The tray menu as com.canonical.dbusmenu, the menu protocol StatusNotifierItem hosts read and
// draw themselves. An item keeps its number for as long as the program runs, so a click that a
// host sends for a menu it drew before the latest change still reaches the item it meant; a
// change of labels or flags alone goes out as a property update, not as a new layout.

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/tray_model.hpp"

namespace vesk::desktop {

class DbusMenu {
 public:
  using Clicked = std::function<void(const std::string& id)>;

  // `clicked` runs on the thread of the bus connection's main context (the UI thread).
  DbusMenu(GDBusConnection* bus, std::string path, Clicked clicked);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  std::expected<void, std::string> publish();
  void set(const MenuModel& menu);
  const std::string& path() const { return path_; }

 private:
  struct Item {
    int id;
    MenuEntry entry;
  };

  static void on_call(GDBusConnection*, const char* sender, const char* path, const char* iface, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                   const char* name, GError** error, gpointer self);

  int id_for(const std::string& key);
  const Item* find(int id) const;
  GVariant* properties(const Item& item, GVariant* names) const;
  GVariant* layout(int parent, GVariant* names) const;
  void click(int id);

  GDBusConnection* bus_;
  std::string path_;
  Clicked clicked_;
  unsigned registration_ = 0;
  unsigned revision_ = 1;
  std::vector<Item> items_;
  std::map<std::string, int> ids_;  // item key -> number, never reused
  std::vector<std::string> keys_;   // number - 1 -> item key
};

}  // namespace vesk::desktop
