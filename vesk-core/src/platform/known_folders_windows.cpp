/*
 * Looks up four folders through the shell, each independently, so one failure leaves only its own
 * field empty.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "platform/known_folders.hpp"

namespace vesk::platform {
namespace {

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::optional<std::filesystem::path> result;
  if (SUCCEEDED(hr) && raw != nullptr && raw[0] != L'\0') {
    // The path takes its own copy of the text, so it stays valid after the shell's buffer is freed
    // below.
    result = std::filesystem::path(std::wstring(raw));
  }
  // The buffer is the caller's to free, on failure too.
  CoTaskMemFree(raw);
  return result;
}

}  // namespace

KnownFolders known_folders() {
  return KnownFolders{
      .roaming_app_data = known_folder(FOLDERID_RoamingAppData),
      .local_app_data = known_folder(FOLDERID_LocalAppData),
      .profile = known_folder(FOLDERID_Profile),
      .downloads = known_folder(FOLDERID_Downloads),
  };
}

}  // namespace vesk::platform
