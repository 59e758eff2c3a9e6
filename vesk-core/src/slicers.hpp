#pragma once
// Finding installed slicers. On Windows: the uninstall entries of the registry first, then the
// usual program folders; Windows paths are handled as text, and folder names that hold a
// backslash span two folders on the native file system. On Linux (slicers_linux.cpp): the
// installed desktop entries, then the search path, then AppImages in the user's folders.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "launch_target.hpp"
#include "platform/environment.hpp"
#include "platform/registry.hpp"

namespace vesk::slicers {

struct SlicerInfo {
  api::Slicer slicer;
  std::string_view display_name;
  std::span<const std::string_view> names;           // uninstall entries and program folders
  std::span<const std::string_view> executables;     // tried in this order
  std::span<const std::string_view> linux_programs;  // names on a Linux search path
};

const SlicerInfo& slicer_info(api::Slicer slicer);

// "Bambu Studio", "OrcaSlicer", "PrusaSlicer", "UltiMaker Cura".
std::string_view display_name(api::Slicer slicer);

// The ASCII letters and digits of `text`, lower-cased; everything else dropped.
std::string match_key(std::string_view text);

// The executable path in an install folder, icon value or command line (no file system look).
std::optional<std::string> resolve_exe_path(std::string_view text);

// The first existing executable in the program folders named by ProgramFiles,
// ProgramFiles(x86) and LOCALAPPDATA\Programs (each used only when set in `env`).
std::optional<std::filesystem::path> find_in_program_folders(std::span<const std::string_view> names,
                                                             std::span<const std::string_view> executables,
                                                             const platform::EnvGet& env);

// The slicer's executable found through the uninstall entries, then the program folders, as
// an Executable launch target; none when not found. This is the Windows detection; it is built
// everywhere so it can be tested over an in-memory registry.
std::optional<launcher::LaunchTarget> find_windows_slicer(api::Slicer slicer, const platform::RegistryView& registry,
                                                          const platform::EnvGet& env);

// This system's detection of one slicer; never fails, none when not found. Windows:
// find_windows_slicer. Linux: find_in_desktop_entries, then find_on_search_path, then
// find_app_image (the registry is not looked at).
std::optional<launcher::LaunchTarget> find_slicer(api::Slicer slicer, const platform::RegistryView& registry,
                                                  const platform::EnvGet& env);

// ---- Linux desktops (slicers_linux.cpp)

// The applications folders of the desktop-entry search, most important first:
// {XDG_DATA_HOME or HOME/.local/share}/applications, then {each of XDG_DATA_DIRS, by default
// /usr/local/share and /usr/share}/applications. Relative folders are left out.
std::vector<std::filesystem::path> applications_folders(const platform::EnvGet& env);

// The first installed desktop entry whose Name matches the slicer: a Flatpak target for an
// entry that runs "flatpak run ... {id}", else an Executable target for the program of TryExec
// or of Exec. Hidden and NoDisplay entries, and entries whose program doesn't exist, are
// passed over; an entry hides the entries of the same id in the folders after it.
std::optional<launcher::LaunchTarget> find_in_desktop_entries(api::Slicer slicer, const platform::EnvGet& env);

// The first of the slicer's Linux program names found on PATH, as an Executable target.
std::optional<launcher::LaunchTarget> find_on_search_path(api::Slicer slicer, const platform::EnvGet& env);

// An executable AppImage in HOME/Applications, then HOME/.local/bin, whose file name starts
// with one of the slicer's names (matching keys compared), as an Executable target.
std::optional<launcher::LaunchTarget> find_app_image(api::Slicer slicer, const platform::EnvGet& env);

// `base` joined with `relative`, whose backslashes separate folders.
std::filesystem::path join_text_path(const std::filesystem::path& base, std::string_view relative);

// Whether the Bambu Connect application is installed: its URL handler under the current user,
// then the machine (the first root that has the value decides), else the program folders.
bool bambu_connect_installed(const platform::RegistryView& registry, const platform::EnvGet& env);

}  // namespace vesk::slicers
