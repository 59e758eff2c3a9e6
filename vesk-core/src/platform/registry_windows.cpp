/*
 * Reads the live registry through the Win32 API and turns its status codes into std::error_code.
 * WinRegistry maps the root to a predefined handle, and open_key makes the WinRegistryKey that
 * owns the newly opened one; open_subkey goes through the same function with its own handle as the
 * parent. Names are converted to wide strings on the way in, and enumerated names back to UTF-16
 * units on the way out.
 */
#include <windows.h>

#include <string>

#include "platform/registry.hpp"
#include "platform/win32_windows.hpp"

namespace vesk::platform {
namespace {

// Longest key name the registry allows (255) plus the terminator.
constexpr DWORD kMaxKeyName = 256;

class WinRegistryKey final : public RegistryKey {
 public:
  explicit WinRegistryKey(HKEY key) : key_(key) {}
  ~WinRegistryKey() override { RegCloseKey(key_); }
  // The destructor closes the handle, so a copy would close the same one a second time.
  WinRegistryKey(const WinRegistryKey&) = delete;
  WinRegistryKey& operator=(const WinRegistryKey&) = delete;

  std::expected<std::uint32_t, std::error_code> subkey_count() const override {
    DWORD count = 0;
    const LSTATUS rc = RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return std::unexpected(win32::system_error(rc));
    return count;
  }

  std::expected<std::u16string, std::error_code> subkey_name(std::uint32_t index) const override {
    wchar_t name[kMaxKeyName];
    // On input this is the buffer size with room for the terminator, on output the name's length
    // without it, so it must be set afresh for each call.
    DWORD length = kMaxKeyName;
    const LSTATUS rc = RegEnumKeyExW(key_, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return std::unexpected(win32::system_error(rc));
    return win32::u16_of(std::wstring_view(name, length));
  }

  std::expected<std::unique_ptr<RegistryKey>, std::error_code> open_subkey(std::u16string_view name) const override {
    return open_key(key_, name);
  }

  std::expected<RegistryValue, std::error_code> value(std::u16string_view name) const override {
    const std::wstring wide = win32::wide_of(name);
    // The API stops at the first NUL, so a name such as "a\0b" would silently read the value "a";
    // it is refused instead.
    if (wide.find(L'\0') != std::wstring::npos) {
      return std::unexpected(win32::system_error(ERROR_INVALID_PARAMETER));
    }
    const wchar_t* value_name = wide.empty() ? nullptr : wide.c_str();
    RegistryValue out;
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key_, value_name, nullptr, &type, nullptr, &size);
    // The value may grow between the size query and the read; a few rounds settle it.
    for (int round = 0; round < 4 && rc == ERROR_SUCCESS; ++round) {
      out.data.resize(size);
      DWORD got = size;
      rc = RegQueryValueExW(key_, value_name, nullptr, &type, out.data.data(), &got);
      if (rc == ERROR_SUCCESS) {
        out.data.resize(got);
        out.type = type;
        return out;
      }
      if (rc == ERROR_MORE_DATA) {
        // The reported size is used when it is larger; otherwise the buffer grows anyway, from 10
        // bytes to 22 or from 0 to 2, so the next round has more room.
        size = got > size ? got : size * 2 + 2;
        rc = ERROR_SUCCESS;
      }
    }
    // A short read sets rc back to success to keep the loop going, so running out of rounds has to
    // be turned into an error again here.
    if (rc == ERROR_SUCCESS) rc = ERROR_MORE_DATA;
    return std::unexpected(win32::system_error(rc));
  }

  static std::expected<std::unique_ptr<RegistryKey>, std::error_code> open_key(HKEY parent, std::u16string_view path) {
    const std::wstring wide = win32::wide_of(path);
    if (wide.find(L'\0') != std::wstring::npos) {
      return std::unexpected(win32::system_error(ERROR_INVALID_PARAMETER));
    }
    HKEY key = nullptr;
    const LSTATUS rc = RegOpenKeyExW(parent, wide.c_str(), 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) return std::unexpected(win32::system_error(rc));
    return std::make_unique<WinRegistryKey>(key);
  }

 private:
  HKEY key_;
};

class WinRegistry final : public RegistryView {
 public:
  std::expected<std::unique_ptr<RegistryKey>, std::error_code> open(RegistryRoot root,
                                                                    std::u16string_view path) const override {
    HKEY base = root == RegistryRoot::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    return WinRegistryKey::open_key(base, path);
  }
};

}  // namespace

std::shared_ptr<const RegistryView> system_registry() {
  // Never destroyed: a task may still read it while the process exits.
  static const auto* registry = new std::shared_ptr<const RegistryView>(std::make_shared<const WinRegistry>());
  return *registry;
}

}  // namespace vesk::platform
