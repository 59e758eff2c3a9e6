/*
 * Finds the slicer programs installed on Windows, and whether Bambu Connect is there, from a
 * registry view and an environment lookup the caller passes in. A table gives each slicer's names
 * and executables. The search goes through the uninstall entries first and then the usual program
 * folders, and a path is returned only if a regular file is there at that moment. Registry keys,
 * values and folders that can't be read are skipped, so such a failure looks the same as a slicer
 * that isn't installed.
 */
#include "slicers.hpp"

#include <array>
#include <system_error>

#include "platform/utf.hpp"
#include "text/ascii.hpp"
#include "text/white_space.hpp"

namespace vesk::slicers {
namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;

// The names serve two searches: reduced by match_key they are compared with an entry's
// DisplayName, and as written they are folder names below the program folders.
constexpr std::string_view kBambuNames[] = {"Bambu Studio"};
constexpr std::string_view kBambuExes[] = {"bambu-studio.exe"};
constexpr std::string_view kOrcaNames[] = {"OrcaSlicer"};
constexpr std::string_view kOrcaExes[] = {"orca-slicer.exe"};
// The backslash stands for a nested folder, which join_text_path splits into two components.
constexpr std::string_view kPrusaNames[] = {"PrusaSlicer", "Prusa3D\\PrusaSlicer"};
constexpr std::string_view kPrusaExes[] = {"prusa-slicer.exe"};
// Both spellings give the same match_key, "ultimakercura", but the scan of the program folders
// compares case, so it needs each of them.
constexpr std::string_view kCuraNames[] = {"UltiMaker Cura", "Ultimaker Cura"};
constexpr std::string_view kCuraExes[] = {"UltiMaker-Cura.exe", "Ultimaker-Cura.exe"};
// As their Linux packages, Flatpak commands and extracted AppImages name them.
constexpr std::string_view kBambuPrograms[] = {"bambu-studio"};
constexpr std::string_view kOrcaPrograms[] = {"orca-slicer"};
constexpr std::string_view kPrusaPrograms[] = {"prusa-slicer"};
constexpr std::string_view kCuraPrograms[] = {"cura", "UltiMaker-Cura", "ultimaker-cura"};

// The rows must stand in the order of the api::Slicer values, because slicer_info uses the value
// as the index.
const std::array<SlicerInfo, 4> kSlicers = {{
    {api::Slicer::bambu_studio, "Bambu Studio", kBambuNames, kBambuExes, kBambuPrograms},
    {api::Slicer::orcaslicer, "OrcaSlicer", kOrcaNames, kOrcaExes, kOrcaPrograms},
    {api::Slicer::prusaslicer, "PrusaSlicer", kPrusaNames, kPrusaExes, kPrusaPrograms},
    {api::Slicer::cura, "UltiMaker Cura", kCuraNames, kCuraExes, kCuraPrograms},
}};

struct UninstallRoot {
  RegistryRoot root;
  std::u16string_view path;
};
// Searched in this order, so a user's own installation wins over one for the whole machine. The
// WOW6432Node path holds the entries of 32-bit installers on 64-bit Windows.
constexpr UninstallRoot kUninstallRoots[] = {
    {RegistryRoot::current_user, u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {RegistryRoot::local_machine, u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {RegistryRoot::local_machine, u"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
};

// The error_code form keeps a missing or unreadable path from throwing; it simply counts as no
// file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The last component of a Windows or native path text.
std::string_view file_name_of(std::string_view path) {
  auto pos = path.find_last_of("\\/");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

std::optional<std::string> text_value(const platform::RegistryKey& key, std::u16string_view name) {
  auto v = key.value(name);
  if (!v) return std::nullopt;
  return platform::registry_text(*v);
}

// The first candidate of one matching uninstall entry that is an existing file.
std::optional<fs::path> entry_executable(const platform::RegistryKey& entry, const SlicerInfo& info) {
  if (auto location = text_value(entry, u"InstallLocation")) {
    std::string_view folder = text::trim_white_space(*location);
    while (!folder.empty() && folder.front() == '"') folder.remove_prefix(1);
    while (!folder.empty() && folder.back() == '"') folder.remove_suffix(1);
    // An empty location would name files relative to wherever the program happens to run.
    if (!folder.empty()) {
      for (auto exe : info.executables) {
        fs::path candidate = platform::path_from_utf8(folder) / platform::path_from_utf8(exe);
        if (is_file(candidate)) return candidate;
      }
    }
  }
  // Reached when the install location is absent, empty or holds none of the executables.
  if (auto icon = text_value(entry, u"DisplayIcon")) {
    if (auto path = resolve_exe_path(*icon)) {
      std::string name = text::ascii_lower(file_name_of(*path));
      for (auto exe : info.executables) {
        // The icon may belong to some other program, such as an uninstaller, so its path counts
        // only when the file name is one of the slicer's executables, in any case.
        if (name == text::ascii_lower(exe)) {
          fs::path candidate = platform::path_from_utf8(*path);
          if (is_file(candidate)) return candidate;
          break;
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_in_uninstall_entries(const SlicerInfo& info, const platform::RegistryView& registry) {
  std::vector<std::string> keys;
  for (auto name : info.names) keys.push_back(match_key(name));

  for (const auto& root : kUninstallRoots) {
    auto uninstall = registry.open(root.root, root.path);
    if (!uninstall) continue;
    auto count = (*uninstall)->subkey_count();
    if (!count) continue;
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto raw = (*uninstall)->subkey_name(i);
      // The count was taken before the loop; a name that can't be read ends this root, and the
      // next one is tried.
      if (!raw) break;
      // Bad units in a name are replaced; the entry is opened under that name.
      auto name = platform::utf16_of(platform::utf8_lossy(*raw));
      if (!name) continue;
      auto entry = (*uninstall)->open_subkey(*name);
      if (!entry) continue;
      // An entry without a DisplayName gives an empty key, which starts with none of the wanted
      // ones and is passed over.
      std::string display_key = match_key(text_value(**entry, u"DisplayName").value_or(""));
      bool matches = false;
      for (const auto& k : keys) {
        // A prefix is enough because display names often carry a version: "UltiMaker Cura 5.6.0"
        // becomes "ultimakercura560", which starts with "ultimakercura".
        if (display_key.starts_with(k)) {
          matches = true;
          break;
        }
      }
      if (!matches) continue;
      // A matching entry whose program is gone doesn't end the search; a later entry may still
      // lead to a file.
      if (auto exe = entry_executable(**entry, info)) return exe;
    }
  }
  return std::nullopt;
}

}  // namespace

const SlicerInfo& slicer_info(api::Slicer slicer) {
  auto i = static_cast<std::size_t>(slicer);
  // A value outside the table falls back to the first row, so the reference is valid for any
  // input.
  return kSlicers[i < kSlicers.size() ? i : 0];
}

std::string_view display_name(api::Slicer slicer) { return slicer_info(slicer).display_name; }

// Keeps ASCII letters, lowered, and digits, and drops everything else, so spacing, punctuation and
// case don't matter: "Orca Slicer" and "OrcaSlicer" both give "orcaslicer".
std::string match_key(std::string_view text) {
  std::string key;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      key.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      key.push_back(text::ascii_lower(c));
    }
  }
  return key;
}

// Takes the program's path out of a command line or an icon value. Quoted text gives what stands
// between the quotes; an unclosed or empty pair gives nothing. Unquoted text is cut after the
// first ".exe", so C:\My Apps\x.exe,0 gives C:\My Apps\x.exe with its space kept.
std::optional<std::string> resolve_exe_path(std::string_view text) {
  std::string_view t = text::trim_white_space(text);
  if (t.starts_with('"')) {
    t.remove_prefix(1);
    auto close = t.find('"');
    if (close == std::string_view::npos || close == 0) return std::nullopt;
    return std::string(t.substr(0, close));
  }
  // Lowering ASCII letters keeps the length, so a position found in the copy is valid in the text
  // itself.
  std::string lower = text::ascii_lower(t);
  auto pos = lower.find(".exe");
  if (pos == std::string::npos) return std::nullopt;
  return std::string(t.substr(0, pos + 4));
}

// Splits at backslashes by hand, since a path treats them as separators only on Windows. Empty
// parts are skipped, so a doubled backslash adds nothing.
fs::path join_text_path(const fs::path& base, std::string_view relative) {
  fs::path out = base;
  while (!relative.empty()) {
    auto pos = relative.find('\\');
    auto part = relative.substr(0, pos);
    if (!part.empty()) out /= platform::path_from_utf8(part);
    if (pos == std::string_view::npos) break;
    relative.remove_prefix(pos + 1);
  }
  return out;
}

std::optional<fs::path> find_in_program_folders(std::span<const std::string_view> names,
                                                std::span<const std::string_view> executables,
                                                const platform::EnvGet& env) {
  std::vector<fs::path> folders;
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    // An unset or empty variable is left out, as an empty base would make the candidates relative
    // to the current folder.
    if (auto v = env(var); v && !v->empty()) folders.push_back(platform::path_from_utf8(*v));
  }
  if (auto v = env("LOCALAPPDATA"); v && !v->empty()) {
    folders.push_back(platform::path_from_utf8(*v) / "Programs");
  }

  for (const auto& folder : folders) {
    for (auto name : names) {
      for (auto exe : executables) {
        fs::path candidate = join_text_path(folder, name) / platform::path_from_utf8(exe);
        if (is_file(candidate)) return candidate;
      }
    }
    // No folder has the plain name with the program in it, so look for names with something after
    // a space, such as a version. A folder that can't be opened sets the error and the loop
    // doesn't run.
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string entry = platform::utf8_of(it->path().filename());
      for (auto name : names) {
        // The space is required: "OrcaSlicer 2.1" matches "OrcaSlicer", while "OrcaSlicerOld"
        // doesn't.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == ' ') {
          for (auto exe : executables) {
            fs::path candidate = it->path() / platform::path_from_utf8(exe);
            if (is_file(candidate)) return candidate;
          }
          // Another matching name would only try the same executables in this folder again.
          break;
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<launcher::LaunchTarget> find_windows_slicer(api::Slicer slicer, const platform::RegistryView& registry,
                                                          const platform::EnvGet& env) {
  const SlicerInfo& info = slicer_info(slicer);
  auto path = find_in_uninstall_entries(info, registry);
  // The registry comes first because it also knows installations outside the usual folders.
  if (!path) path = find_in_program_folders(info.names, info.executables, env);
  if (!path) return std::nullopt;
  return launcher::Executable{*path};
}

bool bambu_connect_installed(const platform::RegistryView& registry, const platform::EnvGet& env) {
  static constexpr std::u16string_view kHandler = u"Software\\Classes\\bambu-connect\\shell\\open\\command";
  for (auto root : {platform::RegistryRoot::current_user, platform::RegistryRoot::local_machine}) {
    auto key = registry.open(root, kHandler);
    if (!key) continue;
    auto value = (*key)->value(u"");
    if (!value) continue;
    auto text = platform::registry_text(*value);
    if (!text) continue;
    // The first root that gives the value decides.
    auto exe = resolve_exe_path(*text);
    // A handler is registered but its command names no path that can be checked, so the
    // registration alone counts.
    if (!exe) return true;
    std::error_code ec;
    // The answer is final even when the file is gone: the other root and the program folders are
    // not asked.
    return std::filesystem::exists(platform::path_from_utf8(*exe), ec);
  }
  // Reached only when neither root gave a readable command.
  static constexpr std::array<std::string_view, 2> kFolders{"Bambu Connect", "BambuConnect"};
  static constexpr std::array<std::string_view, 1> kExe{"Bambu Connect.exe"};
  return find_in_program_folders(kFolders, kExe, env).has_value();
}

}  // namespace vesk::slicers
