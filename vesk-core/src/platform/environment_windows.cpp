#include <windows.h>

#include <string>

#include "platform/environment.hpp"
#include "platform/win32_windows.hpp"

namespace vesk::platform {

Environment current_environment() {
  Environment env;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    // A name may itself start with '=' (the per-drive current folders, "=C:=C:\dir"): the
    // separator is the first '=' after the first character.
    const size_t eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    auto name = win32::from_wide_strict(text.substr(0, eq));
    auto value = win32::from_wide_strict(text.substr(eq + 1));
    if (!name || !value) continue;
    env.emplace(std::move(*name), std::move(*value));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

std::optional<std::string> get_env(std::string_view name) {
  auto wide_name = win32::to_wide(name);
  if (!wide_name || wide_name->empty() || wide_name->find(L'\0') != std::wstring::npos) {
    return std::nullopt;
  }
  // The value can change between the size query and the read; a few rounds settle it.
  std::wstring buffer(256, L'\0');
  for (int round = 0; round < 4; ++round) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name->c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      if (GetLastError() == ERROR_SUCCESS) return std::string();  // set and empty
      return std::nullopt;
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return win32::from_wide_strict(buffer);
    }
    buffer.assign(n, L'\0');
  }
  return std::nullopt;
}

}  // namespace vesk::platform
