#include <gio/gio.h>

#include <filesystem>
#include <memory>

#include "platform/shell.hpp"
#include "platform/utf.hpp"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

// How long the file manager may take to accept a ShowItems call (it may have to start first).
constexpr int kShowItemsTimeoutMs = 10000;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
using GString = std::unique_ptr<gchar, GFree>;

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// file:// URI of an absolute path; empty when GLib can't make one.
std::string file_uri(const fs::path& absolute) {
  GError* err = nullptr;
  GString uri(g_filename_to_uri(absolute.c_str(), nullptr, &err));
  ErrorPtr e(err);
  return uri ? std::string(uri.get()) : std::string{};
}

// The file manager's ShowItems (org.freedesktop.FileManager1): the folder shown, selected.
bool show_folder(const fs::path& absolute) {
  std::string uri = file_uri(absolute);
  if (uri.empty()) return false;
  GError* err = nullptr;
  std::unique_ptr<GDBusConnection, Unref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
  ErrorPtr bus_error(err);
  if (!bus) return false;
  const gchar* uris[] = {uri.c_str(), nullptr};
  err = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &err);
  ErrorPtr call_error(err);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// The default handler for a URI, started by GIO from its desktop entry (an argument vector,
// no shell).
std::expected<void, std::string> launch_default(const std::string& uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
  ErrorPtr e(err);
  return std::unexpected(std::string(e ? e->message : "the default handler could not be started"));
}

// What the default handler gets for a target: an existing path as a file URI, a text with a
// scheme ("https:", "bambu-connect:") unchanged, anything else as a file URI of that path.
std::string target_uri(const std::string& target) {
  std::error_code ec;
  fs::path p = path_from_utf8(target);
  bool exists = !target.empty() && fs::exists(p, ec);
  if (!exists) {
    GString scheme(g_uri_parse_scheme(target.c_str()));
    if (scheme) return target;
  }
  fs::path abs = fs::absolute(p, ec);
  if (ec) return target;
  std::string uri = file_uri(abs);
  return uri.empty() ? target : uri;
}

}  // namespace

std::expected<void, std::string> open_with_shell(std::string_view target_view) {
  std::string target(target_view);
  if (target.find('\0') != std::string::npos) return std::unexpected(std::string("Invalid argument"));
  std::error_code ec;
  fs::path p = path_from_utf8(target);
  if (!target.empty() && fs::is_directory(p, ec)) {
    // The folder's real absolute path, without "." or ".." parts a file manager would show.
    fs::path abs = fs::canonical(p, ec);
    if (ec) abs = fs::absolute(p, ec);
    if (!ec && show_folder(abs)) return {};
    // No file manager took it: the folder goes to the default handler instead.
  }
  return launch_default(target_uri(target));
}

}  // namespace vesk::platform
