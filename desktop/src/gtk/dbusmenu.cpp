/*
 * Exports a one-level menu on D-Bus and turns the host's click events into calls of the callback
 * given at construction. set stores the menu in items_ and signals either a new layout or changed
 * items; the host then asks back through on_call, which answers from items_. id_for gives each key
 * a number once and records it in ids_ and keys_, so click can map a number back to its key even
 * after the menu has changed. set may run before publish; the state then changes without a signal.
 */
#include "gtk/dbusmenu.hpp"

#include <fmt/format.h>

namespace vesk::desktop {
namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";

// GDBus holds calls and replies to these signatures, so a type changed here needs the same change
// in the format strings of on_call. publish registers interfaces[0], so this interface must stay
// first.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps" direction="out"/>
      <arg type="a(ias)" name="removedProps" direction="out"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision" direction="out"/>
      <arg type="i" name="parent" direction="out"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id" direction="out"/>
      <arg type="u" name="timestamp" direction="out"/>
    </signal>
  </interface>
</node>)xml";

// Parsed on first use and kept for the life of the process, so the interface pointer that publish
// takes from it stays valid.
GDBusNodeInfo* node_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// dbusmenu labels mark a mnemonic with '_'; a printer called "Shop_2" keeps its underscore.
std::string menu_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // Doubling is the escape: "Shop_2" leaves as "Shop__2". Going byte by byte is fine for UTF-8,
    // where no byte of a longer character equals '_'.
    if (c == '_') out += '_';
  }
  return out;
}

// A null or empty list asks for every property. Null comes from this class's own calls, an empty
// list from a host that names none.
bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  const gsize n = g_variant_n_children(names);
  for (gsize i = 0; i < n; ++i) {
    const char* s = nullptr;
    g_variant_get_child(names, i, "&s", &s);
    if (g_strcmp0(s, name) == 0) return true;
  }
  return false;
}

}  // namespace

DbusMenu::DbusMenu(GDBusConnection* bus, std::string path, Clicked clicked)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), path_(std::move(path)), clicked_(std::move(clicked)) {}

DbusMenu::~DbusMenu() {
  // The registration holds a plain pointer to this object, so it has to go before the object does,
  // and while the bus reference is still held.
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  g_object_unref(bus_);
}

std::expected<void, std::string> DbusMenu::publish() {
  static const GDBusInterfaceVTable vtable = {&DbusMenu::on_call, &DbusMenu::on_get_property, nullptr, {}};
  GError* error = nullptr;
  // `this` is handed over as user data and comes back as self_ptr in on_call, so the object must
  // stay at its address while registered. A result of 0 means failure, and the other methods read
  // registration_ == 0 as "not exported".
  registration_ = g_dbus_connection_register_object(bus_, path_.c_str(), node_info()->interfaces[0], &vtable, this,
                                                    nullptr, &error);
  if (!registration_) {
    std::string text = error ? error->message : "the menu can't be exported";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

int DbusMenu::id_for(const std::string& key) {
  // Numbers start at 1 because 0 stands for the menu's root. The n-th new key gets number n and
  // sits at keys_[n - 1]; keys are never removed, so a number is never given to another item.
  auto [it, added] = ids_.try_emplace(key, static_cast<int>(keys_.size()) + 1);
  if (added) keys_.push_back(key);
  return it->second;
}

// Searches the current menu only, unlike click, which accepts every number ever given out. The
// root, 0, is never found here.
const DbusMenu::Item* DbusMenu::find(int id) const {
  for (const auto& item : items_)
    if (item.id == id) return &item;
  return nullptr;
}

void DbusMenu::set(const MenuModel& menu) {
  std::vector<Item> next;
  next.reserve(menu.size());
  // Counted afresh for each menu. Say "open", separator, "quit" get 1, 2 and 3: a menu without the
  // separator then has 1 and 3, and one that brings it back has 1, 2 and 3 again.
  int separators = 0;
  for (const auto& entry : menu) {
    // Separators have no id of their own: the n-th separator is the same one from menu to menu.
    const std::string key =
        entry.kind == MenuEntry::Kind::separator ? fmt::format("\x1fseparator {}", ++separators) : entry.id;
    next.push_back(Item{id_for(key), entry});
  }

  // The layout is the sequence of numbers alone. A new label, check mark or enabled state leaves
  // it the same; adding, removing or moving an item doesn't.
  bool same_layout = next.size() == items_.size();
  for (std::size_t i = 0; same_layout && i < next.size(); ++i) same_layout = next[i].id == items_[i].id;

  if (!same_layout) {
    // items_ and revision_ change before the signal goes out, so a GetLayout that follows it gets
    // the new menu with the matching revision.
    items_ = std::move(next);
    ++revision_;
    if (registration_) {
      // Parent 0 marks the whole menu as changed, so changed properties need no signal of their
      // own here.
      g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kInterface, "LayoutUpdated",
                                    g_variant_new("(ui)", revision_, 0), nullptr);
    }
    return;
  }

  // From here on both lists have the same numbers in the same order, so index i means the same
  // item in each.
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  bool any = false;
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (next[i].entry == items_[i].entry) continue;
    items_[i] = next[i];
    g_variant_builder_add(&updated, "(i@a{sv})", items_[i].id, properties(items_[i], nullptr));
    any = true;
  }
  // g_variant_new consumes the builder when the signal is sent; on the other path it has to be
  // cleared by hand or its memory leaks. The null in the call stands for an empty list of removed
  // properties.
  if (any && registration_) {
    g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kInterface, "ItemsPropertiesUpdated",
                                  g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr), nullptr);
  } else {
    g_variant_builder_clear(&updated);
  }
}

// Returns a floating reference: the caller either puts it into another variant, which takes it
// over, or has to sink and release it. `names` may be null for all properties.
GVariant* DbusMenu::properties(const Item& item, GVariant* names) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  const MenuEntry& e = item.entry;
  // A separator carries nothing but its type, so a host asking for its label gets an empty set.
  if (e.kind == MenuEntry::Kind::separator) {
    if (wanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&b);
  }
  if (wanted(names, "label")) {
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menu_label(e.label).c_str()));
  }
  if (wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
  if (e.kind == MenuEntry::Kind::check) {
    if (wanted(names, "toggle-type")) {
      g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    }
    if (wanted(names, "toggle-state")) {
      g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(e.checked ? 1 : 0));
    }
  }
  return g_variant_builder_end(&b);
}

// Builds a node of the form (number, properties, children). Only the root has children, so the
// depth a host asks for makes no difference and isn't passed in.
GVariant* DbusMenu::layout(int parent, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (parent != 0) {
    // The result isn't checked, so callers must make sure that a parent other than 0 is in the
    // current menu, as GetLayout does.
    const Item* item = find(parent);
    return g_variant_new("(i@a{sv}@av)", parent, properties(*item, names), g_variant_builder_end(&children));
  }
  for (const auto& item : items_) {
    // Each child is wrapped in a variant of its own, as the "av" type demands, and has an empty
    // child list.
    g_variant_builder_add(&children, "v",
                          g_variant_new("(i@a{sv}@av)", item.id, properties(item, names),
                                        g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
  }
  GVariantBuilder root;
  g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_new("(i@a{sv}@av)", 0, g_variant_builder_end(&root), g_variant_builder_end(&children));
}

void DbusMenu::click(int id) {
  // A number the host got from an earlier menu still names the same item.
  if (id < 1 || id > static_cast<int>(keys_.size())) return;
  // Numbers count from 1 and the vector from 0. The range check above keeps out the root and
  // numbers never given out.
  const std::string& key = keys_[static_cast<std::size_t>(id) - 1];
  if (key.starts_with('\x1f')) return;  // a separator
  if (clicked_) clicked_(key);
}

// Each branch must answer the invocation exactly once, since answering gives it up. Values fetched
// with '@' are owned here and need an unref; strings fetched with '&' are borrowed from params and
// must not be freed.
void DbusMenu::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                       GDBusMethodInvocation* invocation, gpointer self_ptr) {
  auto* self = static_cast<DbusMenu*>(self_ptr);
  const std::string_view m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    // Checked before layout runs, which relies on it. The early return has to release `names`
    // itself.
    if (parent != 0 && !self->find(parent)) {
      g_variant_unref(names);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 fmt::format("no menu item {}", parent).c_str());
      return;
    }
    GVariant* tree = self->layout(parent, names);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", self->revision_, tree));
  } else if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    const auto* wanted_ids = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    for (const auto& item : self->items_) {
      // An empty list of numbers asks for all items. Otherwise the answer follows the menu's
      // order, not the request's, and unknown numbers are left out without an error.
      bool take = n == 0;
      for (gsize i = 0; !take && i < n; ++i) take = wanted_ids[i] == item.id;
      if (take) g_variant_builder_add(&out, "(i@a{sv})", item.id, self->properties(item, names));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    const Item* item = self->find(id);
    GVariant* props = item ? self->properties(*item, nullptr) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    // The set was built only for this lookup and is still floating, so it is sunk and then
    // released. `value` has its own reference and survives this.
    if (props) g_variant_unref(g_variant_ref_sink(props));
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 fmt::format("menu item {} has no {}", id, name).c_str());
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    const bool clicked = g_strcmp0(event, "clicked") == 0;
    // Answer first: the click may end the program (Quit).
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Returning a value only queues the message; the flush sends it before the callback gets a
    // chance to end the process.
    g_dbus_connection_flush_sync(self->bus_, nullptr, nullptr);
    if (clicked) self->click(id);
  } else if (m == "EventGroup") {
    GVariantIter* iter = nullptr;
    g_variant_get(params, "(a(isvu))", &iter);
    // Clicks are gathered first and run after the answer has been flushed, for the same reason as
    // in Event; they keep the order in which they came.
    std::vector<int> clicks;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* event = nullptr;
    GVariant* data = nullptr;
    guint32 time = 0;
    while (g_variant_iter_next(iter, "(i&svu)", &id, &event, &data, &time)) {
      // Only numbers that were never given out are errors; one from an earlier menu still counts.
      // The root passes too, but click ignores it.
      if (id < 0 || id > static_cast<int>(self->keys_.size())) {
        g_variant_builder_add(&errors, "i", id);
      } else if (g_strcmp0(event, "clicked") == 0) {
        clicks.push_back(id);
      }
      // Each round of the iterator hands over a new reference to the event's data, so it is
      // released in each round, whether the event was used or not.
      g_variant_unref(data);
    }
    g_variant_iter_free(iter);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    g_dbus_connection_flush_sync(self->bus_, nullptr, nullptr);
    for (int c : clicks) self->click(c);
  } else if (m == "AboutToShow") {
    // No update is needed before showing, because set announces each change by signal as it
    // happens.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gsize n = 0;
    const auto* asked = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    for (gsize i = 0; i < n; ++i) {
      // Here the current menu decides, so a number from an earlier menu is an error, though
      // EventGroup accepts it. The root is always valid.
      if (asked[i] != 0 && !self->find(asked[i])) g_variant_builder_add(&errors, "i", asked[i]);
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai@ai)",
                                                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                        g_variant_builder_end(&errors)));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// The values are the same for every menu, so the object pointer is ignored.
GVariant* DbusMenu::on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                    GError** error, gpointer) {
  const std::string_view n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  // GDBus expects the error to be set whenever null is returned.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

}  // namespace vesk::desktop
