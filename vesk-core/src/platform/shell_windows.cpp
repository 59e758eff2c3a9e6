#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <string>

#include "platform/shell.hpp"
#include "platform/win32_windows.hpp"

namespace vesk::platform {
namespace {

bool is_existing_folder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<std::wstring> absolute_path(const std::wstring& path) {
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  for (int round = 0; round < 3 && size > 0; ++round) {
    std::wstring buffer(size, L'\0');
    const DWORD n = GetFullPathNameW(path.c_str(), size, buffer.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < size) {
      buffer.resize(n);
      return buffer;
    }
    size = n;  // the current folder changed in between; try again with the new size
  }
  return std::nullopt;
}

// Shows the folder in Explorer, selected in its parent. False when any step fails.
bool show_folder_selected(const std::wstring& target) {
  auto absolute = absolute_path(target);
  if (!absolute) return false;
  const std::wstring path = win32::strip_verbatim_prefix(std::move(*absolute));
  // Explorer's item lists need COM on this thread; an earlier initialisation is fine too.
  (void)CoInitialize(nullptr);
  PIDLIST_ABSOLUTE item = ILCreateFromPathW(path.c_str());
  if (item == nullptr) return false;
  // The folder is both the folder to open and its one selected item.
  PCUITEMID_CHILD selected[1] = {item};
  const HRESULT hr = SHOpenFolderAndSelectItems(item, 1, selected, 0);
  ILFree(item);
  return SUCCEEDED(hr);
}

std::expected<void, std::string> shell_execute(const std::wstring& file, const wchar_t* verb) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = 0;
  info.lpVerb = verb;
  info.lpFile = file.c_str();
  info.lpParameters = nullptr;
  info.lpDirectory = nullptr;
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) return {};
  return std::unexpected(win32::error_text(GetLastError()));
}

}  // namespace

std::expected<void, std::string> open_with_shell(std::string_view target) {
  auto wide = win32::to_wide(target);
  if (!wide || wide->find(L'\0') != std::wstring::npos) {
    return std::unexpected(win32::error_text(ERROR_INVALID_NAME));
  }
  if (is_existing_folder(*wide)) {
    if (show_folder_selected(*wide)) return {};
    return shell_execute(*wide, L"explore");
  }
  return shell_execute(*wide, nullptr);
}

}  // namespace vesk::platform
