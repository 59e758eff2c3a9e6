// Slicer detection on a Linux desktop. Installed applications announce themselves through
// desktop entries (native packages in /usr/share, Flatpak's and snap's exports in folders of
// XDG_DATA_DIRS, the user's own in XDG_DATA_HOME); GLib reads them and splits their command
// lines as the desktop itself does. Programs without an entry are looked for on PATH, and
// AppImages where users keep them.

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "slicers.hpp"
#include "platform/known_folders_xdg.hpp"
#include "text/ascii.hpp"

namespace vesk::slicers {
namespace {

namespace fs = std::filesystem;

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct StrvFree {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> keys_of(const SlicerInfo& info) {
  std::vector<std::string> keys;
  for (auto name : info.names) keys.push_back(match_key(name));
  return keys;
}

bool starts_with_any(std::string_view key, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return key.starts_with(p); });
}

// The absolute folders of PATH; empty and relative pieces would name the current folder.
std::vector<fs::path> search_path(const platform::EnvGet& env) {
  std::vector<fs::path> folders;
  auto value = env("PATH");
  if (!value) return folders;
  std::string_view rest = *value;
  while (true) {
    auto pos = rest.find(':');
    auto piece = rest.substr(0, pos);
    if (is_absolute(piece)) folders.emplace_back(std::string(piece));
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  return folders;
}

// An absolute program path that exists, or a bare name found on PATH.
std::optional<fs::path> resolve_program(std::string_view program, const platform::EnvGet& env) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    fs::path path{std::string(program)};
    if (is_absolute(program) && is_executable_file(path)) return path;
    return std::nullopt;
  }
  for (const auto& folder : search_path(env)) {
    fs::path path = folder / std::string(program);
    if (is_executable_file(path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> text_key(GKeyFile* file, const char* key) {
  GError* error = nullptr;
  gchar* value = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, &error);
  g_clear_error(&error);
  if (value == nullptr) return std::nullopt;
  std::string out(value);
  g_free(value);
  return out;
}

bool true_key(GKeyFile* file, const char* key) {
  GError* error = nullptr;
  const gboolean value = g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, key, &error);
  g_clear_error(&error);
  return value == TRUE;
}

// The words of an Exec value, split by the desktop's quoting rules; none when it doesn't parse.
std::optional<std::vector<std::string>> exec_words(const std::string& exec) {
  gint argc = 0;
  gchar** argv = nullptr;
  GError* error = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, &error)) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::unique_ptr<gchar*, StrvFree> owned(argv);
  return std::vector<std::string>(argv, argv + argc);
}

bool names_program(const std::string& word, std::string_view name) { return fs::path(word).filename() == name; }

// Where the program word is: snap writes its entries as "env NAME=value... /snap/bin/{app} %U",
// so an env wrapper with variable settings is looked through.
std::size_t program_word(const std::vector<std::string>& words) {
  if (words.empty() || !names_program(words[0], "env")) return 0;
  std::size_t i = 1;
  while (i < words.size() && !words[i].starts_with('-') && words[i].find('=') != std::string::npos) ++i;
  return i;
}

bool is_app_id(std::string_view id) {
  if (id.empty() || id.front() == '.' || id.back() == '.' || id.find('.') == std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

// The application id of "flatpak [options] run [options] {id} ...", as Flatpak exports it.
std::optional<std::string> flatpak_app_id(const std::vector<std::string>& words, std::size_t first) {
  std::size_t i = first + 1;
  while (i < words.size() && words[i].starts_with('-')) ++i;
  if (i >= words.size() || words[i] != "run") return std::nullopt;
  ++i;
  while (i < words.size() && words[i].starts_with('-')) ++i;
  if (i >= words.size() || !is_app_id(words[i])) return std::nullopt;
  return words[i];
}

// The launch target of one desktop entry when it is a usable entry of the slicer.
std::optional<launcher::LaunchTarget> entry_target(const fs::path& path, const std::vector<std::string>& keys,
                                                   const platform::EnvGet& env) {
  KeyFile file(g_key_file_new());
  GError* error = nullptr;
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &error)) {
    g_clear_error(&error);
    return std::nullopt;
  }
  if (text_key(file.get(), G_KEY_FILE_DESKTOP_KEY_TYPE) != G_KEY_FILE_DESKTOP_TYPE_APPLICATION) return std::nullopt;
  if (true_key(file.get(), G_KEY_FILE_DESKTOP_KEY_HIDDEN) || true_key(file.get(), G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY)) {
    return std::nullopt;
  }
  // The untranslated name: the one the slicer's own packages write.
  auto name = text_key(file.get(), G_KEY_FILE_DESKTOP_KEY_NAME);
  if (!name || !starts_with_any(match_key(*name), keys)) return std::nullopt;

  auto exec = text_key(file.get(), G_KEY_FILE_DESKTOP_KEY_EXEC);
  if (!exec) return std::nullopt;
  auto words = exec_words(*exec);
  if (!words) return std::nullopt;
  const std::size_t first = program_word(*words);
  if (first >= words->size() || (*words)[first].starts_with('-')) return std::nullopt;

  auto try_exec = text_key(file.get(), G_KEY_FILE_DESKTOP_KEY_TRY_EXEC);
  const std::string program = try_exec && !try_exec->empty() ? *try_exec : (*words)[first];
  auto resolved = resolve_program(program, env);
  if (!resolved) return std::nullopt;
  if (names_program((*words)[first], "flatpak")) {
    auto id = flatpak_app_id(*words, first);
    if (!id) return std::nullopt;
    return launcher::Flatpak{*id};
  }
  return launcher::Executable{*resolved};
}

// The desktop entries under one applications folder with their ids (the path below the
// folder, '/' turned into '-'), in path order.
std::vector<std::pair<std::string, fs::path>> desktop_files(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".desktop") continue;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    std::string id = path.lexically_relative(folder).string();
    std::replace(id.begin(), id.end(), '/', '-');
    files.emplace_back(std::move(id), path);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return files;
}

bool ends_with_app_image(std::string_view name) {
  constexpr std::string_view kSuffix = ".appimage";
  if (name.size() < kSuffix.size()) return false;
  auto tail = name.substr(name.size() - kSuffix.size());
  return text::ascii_iequals(tail, kSuffix);
}

}  // namespace

std::vector<fs::path> applications_folders(const platform::EnvGet& env) {
  std::vector<fs::path> folders;
  if (auto data_home = platform::xdg_base_dir(env, "XDG_DATA_HOME", platform::xdg_home(env), ".local/share")) {
    folders.push_back(*data_home / "applications");
  }
  std::string dirs = env("XDG_DATA_DIRS").value_or("");
  if (dirs.empty()) dirs = "/usr/local/share/:/usr/share/";
  std::string_view rest = dirs;
  while (true) {
    auto pos = rest.find(':');
    auto piece = rest.substr(0, pos);
    if (is_absolute(piece)) folders.push_back(fs::path(std::string(piece)) / "applications");
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  return folders;
}

std::optional<launcher::LaunchTarget> find_in_desktop_entries(api::Slicer slicer, const platform::EnvGet& env) {
  const auto keys = keys_of(slicer_info(slicer));
  // The first entry of an id decides for that id, whatever it holds: a Hidden entry in the
  // user's folder removes the system's entry of the same id.
  std::unordered_set<std::string> seen;
  for (const auto& folder : applications_folders(env)) {
    for (const auto& [id, path] : desktop_files(folder)) {
      if (!seen.insert(id).second) continue;
      if (auto target = entry_target(path, keys, env)) return target;
    }
  }
  return std::nullopt;
}

std::optional<launcher::LaunchTarget> find_on_search_path(api::Slicer slicer, const platform::EnvGet& env) {
  for (auto program : slicer_info(slicer).linux_programs) {
    if (auto path = resolve_program(program, env)) return launcher::Executable{*path};
  }
  return std::nullopt;
}

std::optional<launcher::LaunchTarget> find_app_image(api::Slicer slicer, const platform::EnvGet& env) {
  auto home = platform::xdg_home(env);
  if (!home) return std::nullopt;
  const auto keys = keys_of(slicer_info(slicer));
  const fs::path folders[] = {fs::path(*home) / "Applications", fs::path(*home) / ".local" / "bin"};
  for (const auto& folder : folders) {
    std::vector<fs::path> candidates;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (ends_with_app_image(name) && starts_with_any(match_key(name), keys)) candidates.push_back(it->path());
    }
    std::sort(candidates.begin(), candidates.end());
    for (const auto& path : candidates) {
      if (is_executable_file(path)) return launcher::Executable{path};
    }
  }
  return std::nullopt;
}

std::optional<launcher::LaunchTarget> find_slicer(api::Slicer slicer, const platform::RegistryView&,
                                                  const platform::EnvGet& env) {
  if (auto target = find_in_desktop_entries(slicer, env)) return target;
  if (auto target = find_on_search_path(slicer, env)) return target;
  return find_app_image(slicer, env);
}

}  // namespace vesk::slicers
