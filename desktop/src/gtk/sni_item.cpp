/*
 * Exports the tray item on the bus and keeps it registered with whichever watcher is present.
 * start() publishes the menu and the item object, then asks for the item's bus name and watches
 * the watcher's name. Registration needs both, so whichever callback comes second starts it. An
 * accepted registration leads to the host query, and its answer goes through set_state(), which
 * calls the changed handler if shown() or settled() differs. A refusal leads to a timed retry.
 * Title, label and tooltip are stored here, and hosts read them through on_get_property().
 */
#include "gtk/sni_item.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "log/log.hpp"

namespace vesk::desktop {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Used both as the bus name to call and as the interface of the watcher's methods, signals and
// property.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks calls and property reads against this description before the handlers see them. A
// new member has to be declared here as well as handled below, and on_get_property() must return
// each value in the type given here.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";

GDBusNodeInfo* node_info() {
  // Parsed at the first call and kept for the life of the process, since the registered object
  // goes on using it.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

auto tray_log() { return log::get(log::kTray); }

// The element type is spelled out because an array without children gives GVariant nothing to
// infer it from.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Takes its own reference to the bus, so the caller may drop its own right after. The menu
// callback captures this, which holds because the class can't be copied or moved. The process id
// makes the bus name unique on the bus: process 4321 asks for org.kde.StatusNotifierItem-4321-1.
SniItem::SniItem(GDBusConnection* bus, Handlers handlers, std::vector<Pixmap> icon)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      handlers_(std::move(handlers)),
      icon_(std::move(icon)),
      menu_(bus, kMenuPath,
            [this](const std::string& id) {
              if (handlers_.menu) handlers_.menu(id);
            }),
      name_(fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid())),
      title_(kProductName),
      tooltip_(kProductName) {}

// Each id stays 0 until start() has got that far, so this also cleans up after a start() that
// failed midway. All the callbacks hold a raw pointer to the item, so every source of them has to
// be stopped here.
SniItem::~SniItem() {
  if (pending_) {
    // A call in flight still completes later, but with the cancelled error, and its callback then
    // returns before it touches the item.
    g_cancellable_cancel(pending_);
    g_object_unref(pending_);
  }
  if (retry_source_) g_source_remove(retry_source_);
  if (signal_id_) g_dbus_connection_signal_unsubscribe(bus_, signal_id_);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (own_id_) g_bus_unown_name(own_id_);
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  g_object_unref(bus_);
}

std::expected<void, std::string> SniItem::start() {
  // The menu goes first because the item's Menu property points to it: a host that reads the item
  // must find the menu there.
  if (auto ok = menu_.publish(); !ok) return ok;
  static const GDBusInterfaceVTable vtable = {&SniItem::on_call, &SniItem::on_get_property, nullptr, {}};
  GError* error = nullptr;
  // The object is exported before the name is requested and the watcher is told, so a host that
  // reacts to the registration at once can already read the properties.
  registration_ =
      g_dbus_connection_register_object(bus_, kItemPath, node_info()->interfaces[0], &vtable, this, nullptr, &error);
  if (!registration_) {
    // The message is copied before the error that owns it is freed.
    std::string text = error ? error->message : "the tray item can't be exported";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  // The sender is left open; on_watcher_signal() tells why.
  signal_id_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kWatcherName, nullptr, kWatcherPath, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, &SniItem::on_watcher_signal, this, nullptr);
  // Without queueing, a name that is already taken is reported through the lost callback at once
  // instead of being waited for.
  own_id_ = g_bus_own_name_on_connection(
      bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      +[](GDBusConnection*, const char*, gpointer self_ptr) {
        auto* self = static_cast<SniItem*>(self_ptr);
        self->acquired_ = true;
        // If no watcher is known yet, nothing is sent: watcher_appeared() registers the item once
        // there is one.
        if (!self->watcher_.empty()) {
          self->set_state(false, false, false);
          self->register_item();
        }
      },
      +[](GDBusConnection*, const char* name, gpointer self_ptr) {
        auto* self = static_cast<SniItem*>(self_ptr);
        // The lost callback also runs when the name was never obtained, and then there is no loss
        // to log.
        if (self->acquired_) tray_log()->info("the bus name {} was lost", name);
        self->acquired_ = false;
        // Counts as settled, because without the name no registration can follow, and the fallback
        // tray needn't wait any longer.
        self->set_state(false, false);
      },
      this, nullptr);
  // GDBus also calls the vanished callback at the start if nobody owns the name. That is how a
  // session without a watcher becomes settled.
  watch_id_ = g_bus_watch_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char* owner, gpointer self) {
        static_cast<SniItem*>(self)->watcher_appeared(owner);
      },
      +[](GDBusConnection*, const char*, gpointer self) { static_cast<SniItem*>(self)->watcher_vanished(); }, this,
      nullptr);
  return {};
}

void SniItem::watcher_appeared(const char* owner) {
  // Also for a watcher that replaced another one: the new one knows nothing of the item yet.
  watcher_ = owner ? owner : "";
  // Each watcher gets the full number of tries, whatever the one before it answered.
  refusals_ = 0;
  // Unsettled until this watcher has answered, so that the fallback icon doesn't flash up in the
  // meantime.
  set_state(false, false, false);
  if (acquired_) register_item();
}

void SniItem::watcher_vanished() {
  watcher_.clear();
  stop_retry();
  // A late answer from the watcher that left must not mark the item as registered. The cancelled
  // object stays in pending_ until register_item() or the destructor releases it.
  if (pending_) g_cancellable_cancel(pending_);
  set_state(false, false);
}

void SniItem::stop_retry() {
  if (retry_source_) g_source_remove(retry_source_);
  retry_source_ = 0;
}

// Callers reach this with the name owned and a watcher present. It replaces any retry or call
// still under way, so one registration at a time can change the state.
void SniItem::register_item() {
  stop_retry();
  if (pending_) {
    g_cancellable_cancel(pending_);
    g_object_unref(pending_);
  }
  // A cancelled GCancellable stays cancelled, so each attempt needs a new one.
  pending_ = g_cancellable_new();
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, pending_,
      +[](GObject* source, GAsyncResult* result, gpointer self_ptr) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;  // the item may be gone by now
        }
        auto* self = static_cast<SniItem*>(self_ptr);
        if (error) {
          self->refused(error->message);
          g_error_free(error);
          return;
        }
        // Set directly and not through set_state(): host_ is still false here, so shown() doesn't
        // change, and the changed handler waits for the host's answer.
        self->registered_ = true;
        self->ask_for_host();
      },
      this);
}

void SniItem::refused(const char* why) {
  // A watcher answers so for a moment after it took its name and before its object is on the bus
  // (gtk-sni-tray's does, at its start): a program that starts at the same moment asks again. One
  // that goes on refusing leaves the icon to the X11 tray.
  constexpr int kTries = 8;
  ++refusals_;
  // Logs the first refusal and the one that ends the tries, not those between.
  if (refusals_ == 1 || refusals_ > kTries) tray_log()->info("the StatusNotifierWatcher refused the icon: {}", why);
  if (refusals_ > kTries || watcher_.empty()) {
    // Giving up settles the state, which lets the X11 tray take the icon.
    set_state(false, false);
    return;
  }
  // Doubles from 100 ms up to a cap: 100, 200, 400, 800, 1600, then 2000 three times. That is
  // about nine seconds before the ninth refusal gives up, and the state stays unsettled all that
  // time.
  const unsigned delay_ms = std::min(100U << (refusals_ - 1), 2000U);
  retry_source_ = g_timeout_add(
      delay_ms,
      +[](gpointer self_ptr) -> gboolean {
        auto* self = static_cast<SniItem*>(self_ptr);
        // Cleared first, because the source ends with this call and stop_retry() must not remove
        // an id that is gone.
        self->retry_source_ = 0;
        if (self->acquired_ && !self->watcher_.empty()) self->register_item();
        return G_SOURCE_REMOVE;
      },
      this);
}

void SniItem::ask_for_host() {
  // Shares the registration's cancellable, so a watcher that vanishes or a new registration also
  // discards this answer.
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, pending_,
      +[](GObject* source, GAsyncResult* result, gpointer self_ptr) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;
        }
        auto* self = static_cast<SniItem*>(self_ptr);
        // A watcher that can't say counts as one with a host: it took the item.
        bool host = true;
        if (reply) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          // A value of another type is ignored and leaves the host assumed present, as a failed
          // call does.
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        if (error) g_error_free(error);
        self->set_state(self->registered_, host);
      },
      this);
}

void SniItem::on_watcher_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*,
                                gpointer self_ptr) {
  auto* self = static_cast<SniItem*>(self_ptr);
  // Some watchers send these from another connection than the one that owns the watcher's
  // name, so the sender is not checked: the answer comes from the watcher itself.
  const std::string_view s = signal;
  // Both signals lead to a new query, since one host leaving doesn't mean that none is left.
  // Before registration they can be ignored: the query follows the registration anyway.
  if (self->registered_ && (s == "StatusNotifierHostRegistered" || s == "StatusNotifierHostUnregistered")) {
    self->ask_for_host();
  }
}

void SniItem::set_state(bool registered, bool host, bool settled) {
  const bool was = shown();
  const bool was_settled = settled_;
  registered_ = registered;
  host_ = host;
  settled_ = settled;
  // A change of settled_ alone counts too. When a watcher took the item but has no host, shown()
  // stays false, yet the listener must learn that it may now use the other tray.
  if ((was != shown() || was_settled != settled_) && handlers_.changed) handlers_.changed();
}

void SniItem::emit(const char* signal, GVariant* params) {
  // Before start() there is no object to signal from; the setters have stored the value by then,
  // and hosts read it later.
  if (registration_) g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, params, nullptr);
}

void SniItem::set_title(const std::string& title) {
  if (title == title_) return;
  title_ = title;
  // The signal carries no value; the host reads the property again. The new value is therefore
  // stored before the signal goes out.
  emit("NewTitle", nullptr);
}

void SniItem::set_label(const std::string& label) {
  if (label == label_) return;
  label_ = label;
  emit("XAyatanaNewLabel", g_variant_new("(ss)", label_.c_str(), "100%"));
}

void SniItem::set_tooltip(const std::string& tooltip) {
  if (tooltip == tooltip_) return;
  tooltip_ = tooltip;
  emit("NewToolTip", nullptr);
}

void SniItem::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer self_ptr) {
  auto* self = static_cast<SniItem*>(self_ptr);
  const std::string_view m = method;
  std::optional<TrayIconEvent> event;
  // With ItemIsMenu set, hosts open the menu on a click themselves and call Activate for the
  // activation gesture, the double click (GNOME's AppIndicator extension); SecondaryActivate is
  // the middle button and ContextMenu the right one.
  if (m == "Activate") {
    event = TrayIconEvent{TrayIconEvent::Kind::double_click, MouseButton::left};
  } else if (m == "SecondaryActivate") {
    event = TrayIconEvent{TrayIconEvent::Kind::click, MouseButton::middle};
  } else if (m == "ContextMenu") {
    event = TrayIconEvent{TrayIconEvent::Kind::click, MouseButton::right};
  } else if (m != "Scroll") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  // Answered before the handler runs, so the host doesn't wait for what the program does with the
  // click. Scroll is accepted here too, but yields no event.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (event && self->handlers_.icon) self->handlers_.icon(*event);
}

GVariant* SniItem::on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError** error, gpointer self_ptr) {
  auto* self = static_cast<SniItem*>(self_ptr);
  const std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string("quillforge-vesk");
  if (n == "Title") return g_variant_new_string(self->title_.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName" || n == "IconThemePath" || n == "OverlayIconName" || n == "AttentionIconName" ||
      n == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (n == "IconPixmap") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& p : self->icon_) {
      // Each entry is width, height and raw bytes, so a 16 by 16 icon carries 1024 bytes. The
      // bytes are copied into the variant, and the builder takes that over.
      g_variant_builder_add(&b, "(ii@ay)", p.width, p.height,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1));
    }
    return g_variant_builder_end(&b);
  }
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->tooltip_.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  if (n == "XAyatanaLabel") return g_variant_new_string(self->label_.c_str());
  // The same guide text goes out with the signal in set_label(), so the two have to change
  // together.
  if (n == "XAyatanaLabelGuide") return g_variant_new_string("100%");
  // GDBus needs the error set whenever null is returned.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

}  // namespace vesk::desktop
