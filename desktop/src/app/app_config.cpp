/*
 * Turns the JSON text built into the program into an AppConfig, or into one error message, and
 * derives two things from the result. parse_app_config reads each field through small lambdas that
 * share one error string: the first failure fills it, later text and list reads are then skipped,
 * and the partly filled config is dropped at the end. updater_settings puts the service URL into
 * the update endpoints, and page_policy works on the configured policy text alone, so neither
 * needs the JSON again.
 */
#include "app/app_config.hpp"

#include <fmt/format.h>

#include "json/value.hpp"

namespace vesk::desktop {

extern const std::string_view kAppConfigJson;  // generated from desktop/config/app.json

namespace {

// The dotted name grows along with the walk, so the message names the step that failed: for
// window.label it says "window" when the whole object is absent and "window.label" when just the
// label is.
std::expected<std::string, std::string> text_at(const json::Value& doc, std::initializer_list<std::string_view> path) {
  const json::Value* v = &doc;
  std::string name;
  for (auto key : path) {
    name += name.empty() ? std::string(key) : "." + std::string(key);
    v = v->find(key);
    if (!v) return std::unexpected(fmt::format("the configuration has no {}", name));
  }
  auto s = v->as_string();
  if (!s) return std::unexpected(fmt::format("the configuration's {} isn't a text", name));
  return std::string(*s);
}

// A null pointer is carried through the walk and checked once after it, so a missing parent, a
// missing list and a value of another type share one message. The messages name the last key alone
// ("endpoints", not "updater.endpoints"), which is why `path` must not be empty. An empty list is
// accepted.
std::expected<std::vector<std::string>, std::string> texts_at(const json::Value& doc,
                                                              std::initializer_list<std::string_view> path) {
  const json::Value* v = &doc;
  for (auto key : path) {
    v = v ? v->find(key) : nullptr;
  }
  if (!v || !v->is_array()) return std::unexpected(fmt::format("the configuration has no list {}", *(path.end() - 1)));
  std::vector<std::string> out;
  for (const auto& e : *v->array()) {
    auto s = e.as_string();
    if (!s)
      return std::unexpected(fmt::format("the configuration's {} holds something other than text", *(path.end() - 1)));
    out.emplace_back(*s);
  }
  return out;
}

}  // namespace

std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text) {
  auto doc = json::parse(json_text);
  if (!doc) return std::unexpected(fmt::format("the configuration isn't JSON: {}", doc.error().message));
  AppConfig c;
  std::string error;
  auto take = [&](std::string& out, std::initializer_list<std::string_view> path) {
    if (!error.empty()) return;
    auto t = text_at(*doc, path);
    if (t) out = std::move(*t);
    else error = t.error();
  };
  auto take_list = [&](std::vector<std::string>& out, std::initializer_list<std::string_view> path) {
    if (!error.empty()) return;
    auto t = texts_at(*doc, path);
    if (t) out = std::move(*t);
    else error = t.error();
  };
  // Flags are optional: a missing key, a missing parent or a value that isn't a bool gives the
  // fallback and reports nothing.
  auto flag = [&](std::initializer_list<std::string_view> path, bool fallback) {
    const json::Value* v = &*doc;
    for (auto key : path) v = v ? v->find(key) : nullptr;
    return v && v->as_bool() ? *v->as_bool() : fallback;
  };
  auto size = [&](std::string_view key) {
    const auto* v = doc->find("window", key);
    auto n = v ? v->as_u64() : std::nullopt;
    // The upper bound also keeps the cast to int below in range. The 0 returned on failure goes no
    // further, because `error` is set by then and the whole parse fails.
    if (!n || *n == 0 || *n > 10000) {
      if (error.empty()) error = fmt::format("the configuration's window.{} isn't a size", key);
      return 0;
    }
    return static_cast<int>(*n);
  };
  take(c.product_name, {"productName"});
  take(c.version, {"version"});
  take(c.identifier, {"identifier"});
  take(c.description, {"description"});
  take(c.package_name, {"packageName"});
  take(c.authors, {"authors"});
  take(c.window.label, {"window", "label"});
  take(c.window.page, {"window", "page"});
  take(c.window.title, {"window", "title"});
  c.window.width = size("width");
  c.window.height = size("height");
  // These fallbacks repeat the defaults in WindowConfig; change both together.
  c.window.center = flag({"window", "center"}, true);
  c.window.visible = flag({"window", "visible"}, false);
  c.window.resizable = flag({"window", "resizable"}, false);
  c.window.zoom_hotkeys = flag({"window", "zoomHotkeys"}, false);
  take(c.csp, {"csp"});
  take_list(c.schemes, {"deepLink", "schemes"});
  take_list(c.update_endpoints, {"updater", "endpoints"});
  take(c.update_public_key, {"updater", "pubkey"});
  take_list(c.command_windows, {"capability", "windows"});
  if (error.empty() && !SemVer::parse(c.version))
    error = fmt::format("the configuration's version {} isn't a version", c.version);
  if (!error.empty()) return std::unexpected(error);
  return c;
}

std::expected<AppConfig, std::string> build_app_config() { return parse_app_config(kAppConfigJson); }

UpdaterSettings updater_settings(const AppConfig& config, std::string_view service_url) {
  UpdaterSettings s;
  s.public_key = config.update_public_key;
  // The loop variable is a copy, so the config keeps its placeholders. The first "{service}" in an
  // endpoint is replaced, 9 being its length; an endpoint without one passes through unchanged.
  for (std::string e : config.update_endpoints) {
    if (auto pos = e.find("{service}"); pos != std::string::npos) e.replace(pos, 9, service_url);
    s.endpoints.push_back(std::move(e));
  }
  return s;
}

std::string page_policy(std::string_view csp, const std::vector<std::string>& sources) {
  std::string out;
  bool had_script_src = false;
  std::size_t start = 0;
  // `<=` lets a policy that is empty or ends in ';' take one more round with an empty piece, which
  // is skipped; the loop then leaves through the break. "a;; b ;" comes out as "a; b".
  while (start <= csp.size()) {
    auto end = csp.find(';', start);
    std::string_view d = csp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) {
      if (!out.empty()) out += "; ";
      out += d;
      // The name must stand alone or be followed by a space, so that "script-src-elem" doesn't
      // receive the hashes.
      if (d == "script-src" || d.starts_with("script-src ")) {
        had_script_src = true;
        for (const auto& s : sources) out += " " + s;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Browsers stop applying default-src to scripts once a script-src exists, so 'self' is named
  // beside the hashes to keep the program's own script files loading.
  if (!had_script_src && !sources.empty()) {
    if (!out.empty()) out += "; ";
    out += "script-src 'self'";
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

}  // namespace vesk::desktop
