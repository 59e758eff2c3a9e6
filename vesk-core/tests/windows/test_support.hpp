#pragma once
// Shared bits of the Windows tests: temporary folders, the recording helper program, and
// registry keys that the tests write into Wine's real registry and remove again.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vesk::wintest {

// A fresh folder under the user's temporary folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    static int counter = 0;
    path_ = std::filesystem::path(base) /
            (L"vesk-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void touch(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

inline std::filesystem::path this_program() {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  return std::filesystem::path(std::wstring(self, n));
}

// The recording helper built next to the test program.
inline std::filesystem::path record_args_exe() { return this_program().parent_path() / L"record_args.exe"; }

// Waits (bounded) for the recording helper's file and returns its lines.
inline std::optional<std::vector<std::string>> read_record(const std::filesystem::path& file,
                                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(file)) {
      std::ifstream in(file, std::ios::binary);
      std::vector<std::string> lines;
      std::string line;
      while (std::getline(in, line)) lines.push_back(line);
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// A registry key created by a test and deleted with everything below it at the end.
class ScratchKey {
 public:
  ScratchKey(HKEY root, std::wstring path) : root_(root), path_(std::move(path)) {
    RegDeleteTreeW(root_, path_.c_str());
    HKEY key = nullptr;
    RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (key != nullptr) RegCloseKey(key);
  }
  ~ScratchKey() { RegDeleteTreeW(root_, path_.c_str()); }
  ScratchKey(const ScratchKey&) = delete;
  ScratchKey& operator=(const ScratchKey&) = delete;
  const std::wstring& path() const { return path_; }

 private:
  HKEY root_;
  std::wstring path_;
};

// Sets a value of any type on `path` below `root`, creating the key.
inline bool set_raw_value(HKEY root, const std::wstring& path, const wchar_t* name, DWORD type, const void* data,
                          DWORD size) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LSTATUS rc = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// A REG_SZ (or `type`) text value with its terminating NUL, as programs write them.
inline bool set_text_value(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& text,
                           DWORD type = REG_SZ) {
  return set_raw_value(root, path, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace vesk::wintest
