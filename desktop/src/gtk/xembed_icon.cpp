#include "gtk/xembed_icon.hpp"

// GtkStatusIcon is deprecated, yet it is GTK 3's only client of the X11 system tray; these calls
// are what the XEmbed fallback is made of.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace vesk::desktop {
namespace {

GtkStatusIcon* status_icon(GObject* o) { return GTK_STATUS_ICON(o); }

constexpr const char* kIdKey = "vesk-id";

// Compares only kind and id at each position, so a new label, enabled flag or check mark still
// counts as the same layout, while two items that swap places don't.
bool same_layout(const MenuModel& a, const MenuModel& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].id != b[i].id) return false;
  }
  return true;
}

void on_item(GtkMenuItem* item, gpointer handlers_ptr) {
  // Changing a check mark in place toggles it too; only the user's click carries an id.
  if (g_object_get_data(G_OBJECT(item), "vesk-updating")) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  auto* handlers = static_cast<XembedIcon::Handlers*>(handlers_ptr);
  if (id && handlers->menu) handlers->menu(id);
}

void update_item(GtkWidget* item, const MenuEntry& entry) {
  if (entry.kind == MenuEntry::Kind::separator) return;
  g_object_set_data(G_OBJECT(item), "vesk-updating", GINT_TO_POINTER(1));
  gtk_menu_item_set_label(GTK_MENU_ITEM(item), entry.label.c_str());
  gtk_widget_set_sensitive(item, entry.enabled);
  if (entry.kind == MenuEntry::Kind::check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
  // The activation caused by a changed check mark runs inside the call above, so the flag can go
  // right away; left set, it would swallow the user's own clicks.
  g_object_set_data(G_OBJECT(item), "vesk-updating", nullptr);
}

}  // namespace

XembedIcon::XembedIcon(Handlers handlers, GdkPixbuf* small, GdkPixbuf* large)
    : handlers_(std::move(handlers)),
      small_(GDK_PIXBUF(g_object_ref(small))),
      large_(GDK_PIXBUF(g_object_ref(large))),
      title_(kProductName),
      tooltip_(kProductName) {}

XembedIcon::~XembedIcon() {
  drop_icon();
  if (menu_) gtk_widget_destroy(menu_);
  g_object_unref(small_);
  g_object_unref(large_);
}

// A GtkStatusIcon shows its plug as it is made. Hidden before GTK has seen the reply to the plug's
// first resize, the plug keeps that pending resize across its next realize and thaws its window
// once too often when a tray maps it (a "gdk_window_thaw_toplevel_updates" critical). So the icon
// is made when it is offered and dropped when it is withdrawn, never hidden and shown again; and
// it gets no gtk_status_icon_set_name, which hides and shows the plug the same way: its window
// class is the program's name, set at start.
void XembedIcon::make_icon() {
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(small_);
  icon_ = G_OBJECT(icon);
  gtk_status_icon_set_title(icon, title_.c_str());
  gtk_status_icon_set_tooltip_text(icon, tooltip_.c_str());
  g_signal_connect(icon, "button-press-event", G_CALLBACK(&XembedIcon::on_press), this);
  g_signal_connect(icon, "size-changed", G_CALLBACK(&XembedIcon::on_size), this);
  g_signal_connect(icon, "notify::embedded", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     auto* s = static_cast<XembedIcon*>(self);
                     if (s->handlers_.changed) s->handlers_.changed();
                   }),
                   this);
}

void XembedIcon::drop_icon() {
  if (pending_popup_) {
    g_source_remove(pending_popup_);
    pending_popup_ = 0;
  }
  if (!icon_) return;
  // Its going is this object's own doing: no handler may run while it is torn down.
  g_signal_handlers_disconnect_by_data(icon_, this);
  g_object_unref(icon_);
  icon_ = nullptr;
}

void XembedIcon::set_visible(bool visible) {
  if ((icon_ != nullptr) == visible) return;
  if (visible) {
    make_icon();
    return;
  }
  drop_icon();
  if (menu_) gtk_menu_popdown(GTK_MENU(menu_));
}

bool XembedIcon::embedded() const { return icon_ && gtk_status_icon_is_embedded(status_icon(icon_)); }

GtkWidget* XembedIcon::build(const MenuModel& model) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : model) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::separator: item = gtk_separator_menu_item_new(); break;
      case MenuEntry::Kind::check: item = gtk_check_menu_item_new_with_label(entry.label.c_str()); break;
      case MenuEntry::Kind::text: item = gtk_menu_item_new_with_label(entry.label.c_str()); break;
    }
    if (entry.kind != MenuEntry::Kind::separator) {
      g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
      update_item(item, entry);
      g_signal_connect(item, "activate", G_CALLBACK(on_item), &handlers_);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void XembedIcon::set_menu(const MenuModel& model) {
  if (menu_ && same_layout(model, model_)) {
    // The same items: labels and flags change in place, also while the menu is open.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    std::size_t i = 0;
    for (GList* c = children; c && i < model.size(); c = c->next, ++i) {
      if (!(model[i] == model_[i])) update_item(GTK_WIDGET(c->data), model[i]);
    }
    g_list_free(children);
    model_ = model;
    return;
  }
  GtkWidget* old = menu_;
  menu_ = build(model);
  model_ = model;
  if (!old) return;
  if (gtk_widget_get_visible(old)) {
    // Open under the pointer: it goes once it closes; a click on it still carries its item's id.
    g_signal_connect(old, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                       g_idle_add(
                           +[](gpointer w) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(w));
                             return G_SOURCE_REMOVE;
                           },
                           m);
                     }),
                     nullptr);
  } else {
    gtk_widget_destroy(old);
  }
}

void XembedIcon::set_title(const std::string& title) {
  if (title == title_) return;
  title_ = title;
  if (icon_) gtk_status_icon_set_title(status_icon(icon_), title_.c_str());
}

void XembedIcon::set_tooltip(const std::string& tooltip) {
  if (tooltip == tooltip_) return;
  tooltip_ = tooltip;
  if (icon_) gtk_status_icon_set_tooltip_text(status_icon(icon_), tooltip_.c_str());
}

void XembedIcon::popup(guint button, guint32 time) {
  if (!menu_ || !icon_) return;
  gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon_, button, time);
}

gboolean XembedIcon::on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self_ptr) {
  auto* self = static_cast<XembedIcon*>(self_ptr);
  const MouseButton button = event->button == 3   ? MouseButton::right
                             : event->button == 2 ? MouseButton::middle
                                                  : MouseButton::left;
  if (event->type == GDK_2BUTTON_PRESS) {
    if (self->pending_popup_) {
      g_source_remove(self->pending_popup_);
      self->pending_popup_ = 0;
    }
    if (self->handlers_.icon) self->handlers_.icon({TrayIconEvent::Kind::double_click, button});
    return TRUE;
  }
  if (event->type != GDK_BUTTON_PRESS) return TRUE;
  if (self->handlers_.icon) self->handlers_.icon({TrayIconEvent::Kind::click, button});
  if (event->button == 3) {
    self->popup(event->button, event->time);
  } else if (event->button == 1 && !self->pending_popup_) {
    int wait_ms = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &wait_ms, nullptr);
    self->pending_button_ = event->button;
    self->pending_time_ = event->time;
    self->pending_popup_ = g_timeout_add(
        static_cast<guint>(wait_ms),
        +[](gpointer p) -> gboolean {
          auto* s = static_cast<XembedIcon*>(p);
          s->pending_popup_ = 0;
          s->popup(s->pending_button_, s->pending_time_);
          return G_SOURCE_REMOVE;
        },
        self);
  }
  return TRUE;
}

gboolean XembedIcon::on_size(GtkStatusIcon* icon, int size, gpointer self_ptr) {
  auto* self = static_cast<XembedIcon*>(self_ptr);
  // FALSE leaves the scaling to GTK; TRUE says the image has been set for this size.
  if (size <= 0) return FALSE;
  // With a 32-pixel small image, size 24 scales it down, 32 uses it as it is, and 48 takes the
  // large one.
  GdkPixbuf* source = size <= gdk_pixbuf_get_width(self->small_) ? self->small_ : self->large_;
  if (gdk_pixbuf_get_width(source) == size) {
    gtk_status_icon_set_from_pixbuf(icon, source);
  } else {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
    gtk_status_icon_set_from_pixbuf(icon, scaled);
    g_object_unref(scaled);
  }
  return TRUE;
}

}  // namespace vesk::desktop

G_GNUC_END_IGNORE_DEPRECATIONS
