#pragma once
// Finding installed slicers: the uninstall entries of the registry first, then the usual
// program folders. Windows paths are handled as text; folder names that hold a backslash
// span two folders on the native file system.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "launcher.hpp"
#include "platform/environment.hpp"
#include "platform/registry.hpp"

namespace vesk::slicers {

struct SlicerInfo {
  api::Slicer slicer;
  std::string_view display_name;
  std::span<const std::string_view> names;        // uninstall entries and program folders
  std::span<const std::string_view> executables;  // tried in this order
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

// The installed slicer's executable, as an Executable launch target; none when not found.
std::optional<launcher::LaunchTarget> find_slicer(api::Slicer slicer,
                                                  const platform::RegistryView& registry,
                                                  const platform::EnvGet& env);

// `base` joined with `relative`, whose backslashes separate folders.
std::filesystem::path join_text_path(const std::filesystem::path& base, std::string_view relative);

// Whether the Bambu Connect application is installed: its URL handler under the current user,
// then the machine (the first root that has the value decides), else the program folders.
bool bambu_connect_installed(const platform::RegistryView& registry, const platform::EnvGet& env);

}  // namespace vesk::slicers
