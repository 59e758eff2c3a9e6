#pragma once
// The current user's well-known folders. Each one may fail to resolve (nullopt).
//   Windows: RoamingAppData, LocalAppData, Profile, Downloads (SHGetKnownFolderPath).
//   Linux:   $XDG_CONFIG_HOME (else ~/.config), $XDG_CACHE_HOME (else ~/.cache), $HOME,
//            the XDG Downloads folder (user-dirs.dirs, else ~/Downloads).

#include <filesystem>
#include <optional>

namespace vesk::platform {

struct KnownFolders {
  std::optional<std::filesystem::path> roaming_app_data;
  std::optional<std::filesystem::path> local_app_data;
  std::optional<std::filesystem::path> profile;
  std::optional<std::filesystem::path> downloads;

  bool operator==(const KnownFolders&) const = default;
};

// Resolves the four folders for the user running the program, now.
KnownFolders known_folders();

}  // namespace vesk::platform
