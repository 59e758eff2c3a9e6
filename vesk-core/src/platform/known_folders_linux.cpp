#include <fstream>
#include <iterator>

#include "platform/known_folders.hpp"
#include "platform/known_folders_xdg.hpp"

namespace vesk::platform {

KnownFolders known_folders() {
  auto env = process_env();
  auto base = xdg_known_folders(env, std::nullopt);
  std::optional<std::string> user_dirs;
  if (base.roaming_app_data) {
    std::ifstream in(*base.roaming_app_data / "user-dirs.dirs", std::ios::binary);
    if (in) {
      // The file is a handful of lines; read at most 64 KiB of it.
      std::string text(std::size_t{64} * 1024, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<std::size_t>(in.gcount()));
      user_dirs = std::move(text);
    }
  }
  return xdg_known_folders(env, user_dirs);
}

}  // namespace vesk::platform
