#include "platform/known_folders_xdg.hpp"

#include "platform/utf.hpp"
#include "text/ascii.hpp"

namespace vesk::platform {
namespace {

// The blanks of user-dirs.dirs, a shell-style file that may have Windows line ends.
std::string_view trim(std::string_view s) { return text::trim_ascii(s, " \t\r"); }

// An XDG base-directory variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> absolute_var(const EnvGet& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty() || v->front() != '/') return std::nullopt;
  return path_from_utf8(*v);
}

}  // namespace

std::optional<std::filesystem::path> xdg_home(const EnvGet& env) { return absolute_var(env, "HOME"); }

std::optional<std::filesystem::path> xdg_base_dir(const EnvGet& env, std::string_view var,
                                                  const std::optional<std::filesystem::path>& home,
                                                  const std::filesystem::path& fallback) {
  if (auto dir = absolute_var(env, var)) return dir;
  if (home) return *home / fallback;
  return std::nullopt;
}

std::optional<std::string> user_dirs_entry(std::string_view file_text, std::string_view key, std::string_view home) {
  std::optional<std::string> found;
  while (!file_text.empty()) {
    auto nl = file_text.find('\n');
    auto line = trim(file_text.substr(0, nl));
    file_text = nl == std::string_view::npos ? std::string_view{} : file_text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
    auto value = trim(line.substr(eq + 1));
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // Only the two forms xdg-user-dirs writes; anything else is not a folder we can trust.
    if (value.starts_with("$HOME") && home.empty()) {
      found.reset();  // names a folder under a home folder there isn't
      continue;
    }
    if (value == "$HOME") {
      found = std::string(home);
    } else if (value.starts_with("$HOME/")) {
      found = std::string(home) + std::string(value.substr(5));
    } else if (value.starts_with("/")) {
      found = std::string(value);
    } else {
      continue;
    }
    if (found->find('"') != std::string::npos || found->find('\\') != std::string::npos) found.reset();
  }
  return found;
}

KnownFolders xdg_known_folders(const EnvGet& env, const std::optional<std::string>& user_dirs_text) {
  KnownFolders f;
  std::optional<std::string> home = env("HOME");
  if (home && home->empty()) home.reset();
  if (home) f.profile = path_from_utf8(*home);

  f.roaming_app_data = xdg_base_dir(env, "XDG_CONFIG_HOME", f.profile, ".config");
  f.local_app_data = xdg_base_dir(env, "XDG_CACHE_HOME", f.profile, ".cache");

  if (user_dirs_text) {
    if (auto entry = user_dirs_entry(*user_dirs_text, "XDG_DOWNLOAD_DIR", home.value_or(""))) {
      f.downloads = path_from_utf8(*entry);
    }
  }
  if (!f.downloads && f.profile) f.downloads = *f.profile / "Downloads";
  return f;
}

}  // namespace vesk::platform
