#pragma once
// The XDG rules behind the Linux known folders, as pure logic over an environment lookup and
// the text of the user's user-dirs.dirs file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/known_folders.hpp"

namespace vesk::platform {

// HOME as the XDG rules read it: only an absolute path counts.
std::optional<std::filesystem::path> xdg_home(const EnvGet& env);

// An XDG base directory: $`var` when it holds an absolute path (empty and relative values are
// ignored), else `fallback` under `home`; none without a home.
std::optional<std::filesystem::path> xdg_base_dir(const EnvGet& env, std::string_view var,
                                                  const std::optional<std::filesystem::path>& home,
                                                  const std::filesystem::path& fallback);

// The folder that user-dirs.dirs names for `key` (such as "XDG_DOWNLOAD_DIR"): the value must
// be "$HOME/..." or an absolute path in double quotes; "$HOME" alone names the home folder.
// The last assignment of the key counts. nullopt when the file doesn't name it.
std::optional<std::string> user_dirs_entry(std::string_view file_text, std::string_view key, std::string_view home);

// The known folders from the variables and the user-dirs.dirs text (nullopt: no such file).
// Empty or relative XDG_* values are ignored, as the XDG base directory rules say. The profile
// is HOME as it is set (only an empty one counts as none), and the base folders fall back
// under it.
KnownFolders xdg_known_folders(const EnvGet& env, const std::optional<std::string>& user_dirs_text);

}  // namespace vesk::platform
