#pragma once
// A StatusNotifierWatcher and host of the test's own on a private session bus, as a panel runs
// them: the watcher takes the registrations of items (and can go away and come back, as a panel
// that restarts does); the host reads an item's properties and its dbusmenu layout, sends
// clicks and activations, and records the menu's change signals. Also the desktop's
// notification server (org.freedesktop.Notifications), which records what it is asked to show.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::desktop::testing {

struct MenuRow {
  int id = 0;
  std::string type;  // "standard" or "separator"
  std::string label;
  bool enabled = true;
  std::string toggle_type;
  int toggle_state = -1;
};

struct ShownNotification {
  std::string summary;
  std::string body;
  int image_width = 0;  // of the image-data hint; 0 without one
  std::string desktop_entry;
};

// What the StatusNotifierWatcher on the bus says of IsStatusNotifierHostRegistered; nothing while
// none answers.
std::optional<bool> watcher_has_host(const std::string& bus_address);

class FakeTrayHost {
 public:
  FakeTrayHost(std::string bus_address, bool watcher);
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  void watcher_up();
  void watcher_down();
  // The next `count` registrations are answered as a watcher answers that has taken its name but
  // not yet put its object on the bus (gtk-sni-tray's, for a moment at its start).
  void refuse_registrations(int count);
  // Whether a host is registered with the watcher (one is, unless told); a change is signalled.
  void set_host(bool host);
  // The service named by the n-th registration (counting from 1), once it came.
  std::optional<std::string> registration(std::size_t n, std::chrono::milliseconds limit);

  // The item's property, or null; the caller unrefs it.
  GVariant* property(const std::string& service, const char* name);
  std::optional<std::string> string_property(const std::string& service, const char* name);
  std::vector<MenuRow> layout(const std::string& service);
  bool call(const std::string& service, const char* method);  // Activate, ContextMenu, ...
  bool click(const std::string& service, int id);
  // The dbusmenu signals seen: "LayoutUpdated" or "ItemsPropertiesUpdated <id> <id>...".
  std::vector<std::string> menu_signals();
  void clear_menu_signals();

  // Serves notifications; `markup` says whether its capabilities include "body-markup".
  void notifications_up(bool markup);
  void set_markup(bool markup);
  std::vector<ShownNotification> notifications();

 private:
  void in_thread(const std::function<void()>& job);

  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* client_ = nullptr;
  GDBusConnection* watcher_ = nullptr;
  unsigned watcher_object_ = 0;
  unsigned watcher_name_ = 0;
  unsigned menu_signal_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false;
  bool host_ = true;
  int refusals_left_ = 0;
  std::vector<std::string> registrations_;
  std::vector<std::string> menu_signals_;
  unsigned notify_object_ = 0;
  unsigned notify_name_ = 0;
  bool markup_ = true;
  std::vector<ShownNotification> notifications_;
};

}  // namespace vesk::desktop::testing
