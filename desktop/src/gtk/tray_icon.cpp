/*
 * Chooses between the two tray implementations and keeps at most one of them on offer. Both report
 * changes to update(), which shows or withdraws the X11 icon, works out the present host and runs
 * the grace timer. Setters pass their values to both, so the one that takes over is up to date.
 * shown() turns false when the timer runs out without a host and true again as soon as one
 * appears.
 */
#include "gtk/tray_icon.hpp"

#include <gdk/gdkx.h>

#include <vector>

#include "gtk/sni_item.hpp"
#include "gtk/xembed_icon.hpp"
#include "log/log.hpp"

namespace vesk::desktop {
namespace {

auto tray_log() { return log::get(log::kTray); }

// The icon in the sizes panels draw, as StatusNotifierItem pixmaps.
std::vector<SniItem::Pixmap> pixmaps(GdkPixbuf* small, GdkPixbuf* large) {
  std::vector<SniItem::Pixmap> out;
  for (int size : {16, 22, 24, 32, 48, 64, 128}) {
    // Scales down where it can: with images of 32 and 128 pixels, 16 to 32 come from the small one
    // and 48 to 128 from the large one. Only widths are compared, so the images are expected to be
    // square.
    GdkPixbuf* source = size <= gdk_pixbuf_get_width(small) ? small : large;
    GdkPixbuf* scaled = gdk_pixbuf_get_width(source) == size
                            ? GDK_PIXBUF(g_object_ref(source))
                            : gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
    // The loop below reads four bytes per pixel, and an image without alpha has three.
    if (!gdk_pixbuf_get_has_alpha(scaled)) {
      GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
      g_object_unref(scaled);
      scaled = with_alpha;
    }
    SniItem::Pixmap p;
    p.width = gdk_pixbuf_get_width(scaled);
    p.height = gdk_pixbuf_get_height(scaled);
    const int stride = gdk_pixbuf_get_rowstride(scaled);
    const guchar* pixels = gdk_pixbuf_read_pixels(scaled);
    p.argb.reserve(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4);
    for (int y = 0; y < p.height; ++y) {
      // Rows may be padded, so each starts at a multiple of the stride and not of width times 4.
      const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < p.width; ++x) {
        const guchar* px = row + static_cast<std::ptrdiff_t>(x) * 4;  // R, G, B, A
        // Alpha moves to the front: a pixel stored as 11 22 33 FF becomes FF 11 22 33, which is
        // ARGB32 in network byte order on any machine.
        p.argb += static_cast<char>(px[3]);
        p.argb += static_cast<char>(px[0]);
        p.argb += static_cast<char>(px[1]);
        p.argb += static_cast<char>(px[2]);
      }
    }
    g_object_unref(scaled);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

TrayIcon::TrayIcon(Handlers handlers, std::chrono::milliseconds grace)
    : handlers_(std::move(handlers)), grace_(grace) {}

TrayIcon::~TrayIcon() {
  // The timer holds a raw pointer to this object.
  if (grace_timer_) g_source_remove(grace_timer_);
}

// A missing bus or X display is not an error here: the tray then exists without an icon, and the
// grace time decides the rest.
std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(Handlers handlers, const MenuModel& menu,
                                                                       GdkPixbuf* small, GdkPixbuf* large,
                                                                       std::chrono::milliseconds grace) {
  std::unique_ptr<TrayIcon> tray(new TrayIcon(std::move(handlers), grace));
  // The callbacks keep this plain pointer. It stays valid when the unique_ptr is moved to the
  // caller, as the object itself stays in place.
  TrayIcon* self = tray.get();
  auto icon = [self](TrayIconEvent e) {
    if (self->handlers_.icon) self->handlers_.icon(e);
  };
  auto clicked = [self](const std::string& id) {
    if (self->handlers_.menu) self->handlers_.menu(id);
  };
  auto changed = [self] { self->update(); };

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    tray->sni_ = std::make_unique<SniItem>(bus, SniItem::Handlers{icon, clicked, changed}, pixmaps(small, large));
    g_object_unref(bus);
    // Set before start(), so the first host to read the menu finds the real entries.
    tray->sni_->set_menu(menu);
    if (auto ok = tray->sni_->start(); !ok) {
      tray_log()->info("no StatusNotifierItem: {}", ok.error());
      // With sni_ empty, update() offers the X11 icon at once instead of waiting for an answer
      // that can't come.
      tray->sni_.reset();
    }
  } else {
    tray_log()->info("no session bus: {}", error ? error->message : "unknown");
  }
  if (error) g_error_free(error);

  // The X11 system tray exists only on X displays.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    tray->xembed_ = std::make_unique<XembedIcon>(XembedIcon::Handlers{icon, clicked, changed}, small, large);
    tray->xembed_->set_menu(menu);
  }
  // host_ is still undecided, so even a result of none counts as a change here and starts the
  // grace timer.
  tray->update();
  return tray;
}

void TrayIcon::set_menu(const MenuModel& menu) {
  if (sni_) sni_->set_menu(menu);
  if (xembed_) xembed_->set_menu(menu);
}

void TrayIcon::set_title(const std::optional<std::string>& title) {
  // The title, where a host shows one, is the label beside the icon; the item's own title stays
  // a name the host can list it by.
  if (sni_) {
    sni_->set_title(title.value_or(std::string(kProductName)));
    sni_->set_label(title.value_or(""));
  }
  if (xembed_) xembed_->set_title(title.value_or(std::string(kProductName)));
}

void TrayIcon::set_tooltip(const std::string& tooltip) {
  if (sni_) sni_->set_tooltip(tooltip);
  if (xembed_) xembed_->set_tooltip(tooltip);
}

void TrayIcon::update() {
  const bool sni_shown = sni_ && sni_->shown();
  // Only one icon at a time: hosts that take both would show two. The X11 tray waits until the
  // session bus has said whether a StatusNotifierItem host takes the icon.
  if (xembed_) xembed_->set_visible(!sni_shown && (!sni_ || sni_->settled()));
  // Asked after set_visible(), since withdrawing the X11 icon also ends its embedding. An icon
  // that is offered but not yet embedded counts as none.
  const Host host = sni_shown ? Host::sni : xembed_ && xembed_->embedded() ? Host::xembed : Host::none;
  if (host == host_) return;
  host_ = host;

  if (host != Host::none) {
    // A host that comes within the grace time, such as a restarted panel, leaves shown() true
    // throughout.
    if (grace_timer_) {
      g_source_remove(grace_timer_);
      grace_timer_ = 0;
    }
    tray_log()->info("the icon shows in {}", host == Host::sni ? "a StatusNotifierItem host" : "the X11 system tray");
    if (hostless_) {
      hostless_ = false;
      tray_log()->info("a tray host appeared; closing the window hides it again");
    }
    return;
  }
  // One timer per hostless spell; once it has run out, there is nothing left to wait for.
  if (grace_timer_ || hostless_) return;
  grace_timer_ = g_timeout_add(
      static_cast<guint>(grace_.count()),
      +[](gpointer p) -> gboolean {
        auto* self = static_cast<TrayIcon*>(p);
        // The source ends with this call, so the id is cleared before update() or the destructor
        // could try to remove it.
        self->grace_timer_ = 0;
        if (self->host_ == Host::none && !self->hostless_) {
          self->hostless_ = true;
          tray_log()->info("no tray host; closing the window ends the program");
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace vesk::desktop
