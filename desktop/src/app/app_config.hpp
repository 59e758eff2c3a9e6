#pragma once
// The application configuration (desktop/config/app.json, built into the program): names and
// version, the one window, the page's security policy, the URL schemes, the updater settings
// and which windows' pages may call the program's commands.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/update.hpp"

namespace vesk::desktop {

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;
  int height = 0;
  bool center = true;
  bool visible = false;
  bool resizable = false;
  bool zoom_hotkeys = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
  std::string authors;
  WindowConfig window;
  std::string csp;
  std::vector<std::string> schemes;
  std::vector<std::string> update_endpoints;  // "{service}" stands for the service URL in use
  std::string update_public_key;
  std::vector<std::string> command_windows;  // labels whose local page may call the commands
};

// The built-in service URL, used when QUILLFORGE_URL doesn't name one.
inline constexpr std::string_view kBuiltInServiceUrl = "https://quillforge.app";

std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text);
// The configuration built into this program.
std::expected<AppConfig, std::string> build_app_config();

// The updater settings for the service URL in use.
UpdaterSettings updater_settings(const AppConfig& config, std::string_view service_url);

// The security policy sent with an HTML page: the configured policy with the page's script
// hash sources in script-src (a script-src of 'self' and the sources is added when the policy
// has none).
std::string page_policy(std::string_view csp, const std::vector<std::string>& script_hash_sources);

}  // namespace vesk::desktop
