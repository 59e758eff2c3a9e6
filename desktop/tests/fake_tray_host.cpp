/*
 * Plays the desktop's side of the tray on a given D-Bus bus, so that tests can see what a tray
 * icon, its menu and its notifications really send. A GLib main loop runs on a thread of its own,
 * and in_thread() hands it each job that registers, emits or tears down, then waits for the end.
 * Callbacks on that thread record what arrives under mutex_, and changed_ wakes tests waiting for
 * a registration. Questions to the icon go the other way, as blocking calls from the test's thread
 * over client_. The watcher has a second connection, so it can vanish and return while client_
 * stays.
 */
#include "fake_tray_host.hpp"

#include <future>

namespace vesk::desktop::testing {
namespace {

using namespace std::chrono_literals;

// GDBus checks incoming calls against this description before it runs a handler, so the handlers
// below unpack arguments without testing their types. Both Register methods take one string, which
// lets their shared handler read it before looking at the method's name.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

// The argument types of Notify must stay in step with the format string that unpacks them in
// notifications_up().
constexpr const char* kNotificationsXml = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// Opens a private connection, so closing it affects nobody else in the process. The message bus
// flag makes GDBus say hello to the bus and get a unique name, without which no calls could be
// routed. Returns null on failure, and the caller owns the result.
GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(address.c_str(),
                                                static_cast<GDBusConnectionFlags>(
                                                    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                nullptr, nullptr, nullptr);
}

// Blocks for up to 10 seconds and returns null on an error, a timeout or a reply of another type
// than the one asked for. A null reply type accepts whatever comes. Floating params are consumed,
// and the caller must unref the result.
GVariant* sync_call(GDBusConnection* bus, const std::string& service, const char* path, const char* iface,
                    const char* method, GVariant* params, const char* reply) {
  return g_dbus_connection_call_sync(bus, service.c_str(), path, iface, method, params,
                                     reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                     nullptr);
}

}  // namespace

// Tells "no" from "no answer": false means a watcher replied that it has no host, while an empty
// result means that the bus or the watcher couldn't be reached or the value wasn't a boolean.
std::optional<bool> watcher_has_host(const std::string& bus_address) {
  GDBusConnection* bus = connect(bus_address);
  if (!bus) return std::nullopt;
  GVariant* reply =
      sync_call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), "(v)");
  std::optional<bool> host;
  if (reply) {
    GVariant* value = nullptr;
    // Unpacking the variant yields a new reference to the inner value, so both it and the reply
    // are released.
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return host;
}

FakeTrayHost::FakeTrayHost(std::string bus_address, bool watcher) : address_(std::move(bus_address)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] {
    // GDBus delivers signals, method calls and name events to the context that was the thread's
    // default when they were set up. Pushing this one here and registering through in_thread()
    // brings them all to this thread.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  // The job waits in the context until the loop runs it, so once this returns the loop is known to
  // be running. The destructor's quit relies on that, as a quit before the start would have no
  // effect.
  in_thread([this] {
    client_ = connect(address_);
    if (!client_) return;
    // Without a sender or a signal name, this catches every menu signal sent from /MenuBar,
    // whichever program sends it. The lambda captures nothing because it must become a C function
    // pointer, so the object travels as user data.
    menu_signal_ = g_dbus_connection_signal_subscribe(
        client_, nullptr, "com.canonical.dbusmenu", nullptr, "/MenuBar", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* params,
            gpointer self_ptr) {
          auto* self = static_cast<FakeTrayHost*>(self_ptr);
          std::string line = signal;
          // The ids of the changed items are added to the name: an update of items 3 and 5 is
          // stored as "ItemsPropertiesUpdated 3 5". Other signals are stored by name alone.
          if (line == "ItemsPropertiesUpdated") {
            GVariantIter* iter = nullptr;
            g_variant_get(params, "(a(ia{sv})a(ias))", &iter, nullptr);
            gint32 id = 0;
            GVariant* props = nullptr;
            while (g_variant_iter_next(iter, "(i@a{sv})", &id, &props)) {
              line += " " + std::to_string(id);
              // The iterator hands out a new reference on each pass and doesn't drop the last one.
              g_variant_unref(props);
            }
            g_variant_iter_free(iter);
          }
          std::lock_guard lock(self->mutex_);
          self->menu_signals_.push_back(line);
        },
        this, nullptr);
  });
  if (watcher) watcher_up();
}

FakeTrayHost::~FakeTrayHost() {
  // The order matters: the watcher and the client are taken down by jobs on the loop, so the loop
  // must still run. Only then is it stopped and the thread joined, and the context is released
  // last, when nothing uses it.
  watcher_down();
  in_thread([this] {
    if (!client_) return;
    // A zero id means that notifications_up() was never called.
    if (notify_name_) g_bus_unown_name(notify_name_);
    if (notify_object_) g_dbus_connection_unregister_object(client_, notify_object_);
    g_dbus_connection_signal_unsubscribe(client_, menu_signal_);
    g_dbus_connection_close_sync(client_, nullptr, nullptr);
    g_object_unref(client_);
    client_ = nullptr;
  });
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Runs the job on the loop's thread and returns when it is done. The call record can live on this
// stack frame because of that wait. Don't call it with mutex_ held: the loop may be inside a
// callback that wants the same lock, and then neither side could go on. Called from the loop's own
// thread, the job runs at once.
void FakeTrayHost::in_thread(const std::function<void()>& job) {
  struct Call {
    std::function<void()> job;
    std::promise<void> done;
  } call{job, {}};
  auto done = call.done.get_future();
  g_main_context_invoke(
      context_,
      +[](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        c->job();
        c->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &call);
  done.wait();
}

// Does nothing to a watcher that is already up. Otherwise it returns once the bus has granted the
// name, or after 10 seconds without it.
void FakeTrayHost::watcher_up() {
  in_thread([this] {
    if (watcher_) return;
    watcher_ = connect(address_);
    if (!watcher_) return;
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection* bus, const char* sender, const char* path, const char* iface, const char* method,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
          auto* self = static_cast<FakeTrayHost*>(self_ptr);
          const char* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            {
              std::lock_guard lock(self->mutex_);
              // A refused call is answered with an error and not recorded. After
              // refuse_registrations(2), the first two attempts fail and the third becomes the
              // next registration.
              if (self->refusals_left_ > 0) {
                --self->refusals_left_;
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                                           "No such object path '/StatusNotifierWatcher'");
                return;
              }
              // The string is borrowed from params, which live only as long as the call, so the
              // list stores a copy.
              self->registrations_.emplace_back(service);
            }
            self->changed_.notify_all();
            g_dbus_connection_emit_signal(bus, nullptr, path, iface, "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", service), nullptr);
          }
          (void)sender;
          // A host that registers gets this empty reply too, but it changes nothing: host_ is set
          // only through set_host().
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
            gpointer self_ptr) -> GVariant* {
          auto* self = static_cast<FakeTrayHost*>(self_ptr);
          if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
            std::lock_guard lock(self->mutex_);
            return g_variant_new_boolean(self->host_);
          }
          if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          // Only the list of items is left here, as GDBus turns away names that aren't in the XML.
          // The lock is held until the array is built, because the pointers lead into
          // registrations_ and g_variant_new_strv copies the strings.
          std::lock_guard lock(self->mutex_);
          std::vector<const char*> items;
          for (const auto& r : self->registrations_) items.push_back(r.c_str());
          return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
        },
        nullptr,
        {}};
    // The object is registered before the name is requested, so a program that reacts to the name
    // appearing finds something to call.
    watcher_object_ = g_dbus_connection_register_object(watcher_, "/StatusNotifierWatcher", info->interfaces[0],
                                                        &vtable, this, nullptr, nullptr);
    watcher_name_ = g_bus_own_name_on_connection(
        watcher_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, gpointer self_ptr) {
          auto* self = static_cast<FakeTrayHost*>(self_ptr);
          {
            std::lock_guard lock(self->mutex_);
            self->owned_ = true;
          }
          self->changed_.notify_all();
        },
        nullptr, this, nullptr);
  });
  // The wait stands outside the job because the name callback runs on the loop's thread: waiting
  // in there would block the very event it waits for.
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 10s, [&] { return owned_; });
}

// Closing the connection makes the name vanish from the bus, as if the watcher had quit. The
// recorded registrations stay, so the count goes on after the next watcher_up(). Clearing owned_
// makes that call wait for the name again.
void FakeTrayHost::watcher_down() {
  in_thread([this] {
    if (!watcher_) return;
    g_bus_unown_name(watcher_name_);
    g_dbus_connection_unregister_object(watcher_, watcher_object_);
    g_dbus_connection_close_sync(watcher_, nullptr, nullptr);
    g_object_unref(watcher_);
    watcher_ = nullptr;
  });
  std::lock_guard lock(mutex_);
  owned_ = false;
}

void FakeTrayHost::refuse_registrations(int count) {
  std::lock_guard lock(mutex_);
  refusals_left_ = count;
}

// The flag changes before the signal goes out, so a program that answers the signal by reading the
// property gets the new value. With no watcher up, the flag is simply kept for the next one.
void FakeTrayHost::set_host(bool host) {
  {
    std::lock_guard lock(mutex_);
    host_ = host;
  }
  in_thread([this, host] {
    if (!watcher_) return;
    g_dbus_connection_emit_signal(watcher_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
                                  nullptr);
  });
}

// n counts from 1 and must not be 0, since n - 1 is the index. It covers all registrations since
// construction: after a watcher restart, an icon that had registered once is expected as number 2.
// Empty if the limit passes first.
std::optional<std::string> FakeTrayHost::registration(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return registrations_.size() >= n; })) return std::nullopt;
  return registrations_[n - 1];
}

// Returns the value without its variant wrapper, or null if the call failed. The caller must unref
// it.
GVariant* FakeTrayHost::property(const std::string& service, const char* name) {
  GVariant* reply = sync_call(client_, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::optional<std::string> FakeTrayHost::string_property(const std::string& service, const char* name) {
  GVariant* v = property(service, name);
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  // Object paths are a D-Bus type of their own but are read the same way as strings. A value of
  // another type gives an empty result, just like a failed call.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  return out;
}

// Asks for the tree below item 0, the root, at full depth (-1) and with all properties (an empty
// name list). Only the root's direct children become rows, and anything nested deeper is skipped.
// A failed call gives no rows, the same as an empty menu.
std::vector<MenuRow> FakeTrayHost::layout(const std::string& service) {
  std::vector<MenuRow> rows;
  GVariant* reply = sync_call(client_, service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply) return rows;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  const gsize n = g_variant_n_children(children);
  for (gsize i = 0; i < n; ++i) {
    // The children come as an array of variants, so each one has to be unboxed before its id and
    // properties can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    MenuRow row;
    GVariant* props = nullptr;
    g_variant_get(item, "(i@a{sv}@av)", &row.id, &props, nullptr);
    const char* s = nullptr;
    // Menus leave out properties that have their default value, so a missing type means
    // "standard". The other fields keep what MenuRow starts with. The strings are borrowed from
    // props and must be copied before it is released.
    row.type = g_variant_lookup(props, "type", "&s", &s) ? s : "standard";
    if (g_variant_lookup(props, "label", "&s", &s)) row.label = s;
    // This must be a gboolean: GLib writes a whole int here, which wouldn't fit a bool.
    gboolean b = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &b)) row.enabled = b;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) row.toggle_type = s;
    gint32 state = -1;
    if (g_variant_lookup(props, "toggle-state", "i", &state)) row.toggle_state = state;
    rows.push_back(row);
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return rows;
}

// Fits methods that take two integers, the screen position of the click. True means that the icon
// answered without an error.
bool FakeTrayHost::call(const std::string& service, const char* method) {
  GVariant* reply = sync_call(client_, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                              g_variant_new("(ii)", 10, 10), nullptr);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

bool FakeTrayHost::click(const std::string& service, int id) {
  GVariant* reply = sync_call(client_, service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

std::vector<std::string> FakeTrayHost::menu_signals() {
  std::lock_guard lock(mutex_);
  return menu_signals_;
}

// Call this before the step under test, so that menu_signals() then holds only what came after it.
void FakeTrayHost::clear_menu_signals() {
  std::lock_guard lock(mutex_);
  menu_signals_.clear();
}

// The markup setting comes first, so even the earliest GetCapabilities call gets the right answer.
// Unlike watcher_up(), this doesn't wait until the name is owned.
void FakeTrayHost::notifications_up(bool markup) {
  set_markup(markup);
  in_thread([this] {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer self_ptr) {
          auto* self = static_cast<FakeTrayHost*>(self_ptr);
          const std::string_view m = method;
          if (m == "GetCapabilities") {
            std::vector<const char*> caps{"body", "icon-static"};
            {
              std::lock_guard lock(self->mutex_);
              if (self->markup_) caps.push_back("body-markup");
            }
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@as)", g_variant_new_strv(caps.data(), static_cast<gssize>(caps.size()))));
          } else if (m == "Notify") {
            ShownNotification shown;
            const char* summary = nullptr;
            const char* body = nullptr;
            GVariant* hints = nullptr;
            // The nulls skip the fields that tests don't look at. One of them is the id of a
            // notification to replace, so a replacement is recorded as a further entry.
            g_variant_get(params, "(&su&s&s&s^a&s@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr, &hints,
                          nullptr);
            shown.summary = summary;
            shown.body = body;
            // The lookup also checks the type, so image data of another shape counts as no image.
            // Only the first field, the width, is kept.
            if (GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"))) {
              g_variant_get_child(image, 0, "i", &shown.image_width);
              g_variant_unref(image);
            }
            const char* entry = nullptr;
            if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) shown.desktop_entry = entry;
            g_variant_unref(hints);
            std::size_t id = 0;
            {
              std::lock_guard lock(self->mutex_);
              self->notifications_.push_back(shown);
              // The id is the list's size after adding: the first notification gets 1, and 0,
              // which the protocol doesn't allow as an id, never occurs.
              id = self->notifications_.size();
            }
            self->changed_.notify_all();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(id)));
          } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
          } else {
            // CloseNotification ends here: it is acknowledged, but the entry stays in the list and
            // no signal is sent.
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
        },
        nullptr,
        nullptr,
        {}};
    notify_object_ = g_dbus_connection_register_object(client_, "/org/freedesktop/Notifications", info->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
    notify_name_ = g_bus_own_name_on_connection(client_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                nullptr, nullptr, nullptr, nullptr);
  });
}

// Takes effect at the next GetCapabilities call, so a program that keeps an earlier answer won't
// notice the change.
void FakeTrayHost::set_markup(bool markup) {
  std::lock_guard lock(mutex_);
  markup_ = markup;
}

std::vector<ShownNotification> FakeTrayHost::notifications() {
  std::lock_guard lock(mutex_);
  return notifications_;
}

}  // namespace vesk::desktop::testing
