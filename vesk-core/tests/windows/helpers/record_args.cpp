// A stand-in for a started program: writes what it was started with to the file named by
// VESK_RECORD_FILE (UTF-8, one item per line) and exits.
//   line 1: "stdin=<type> stdout=<type> stderr=<type>" (GetFileType of each standard handle)
//   line 2: "console=<0|1>" (whether it has a console window)
//   line 3: "probe=<value of VESK_RECORD_PROBE or <unset>>"
//   then every argument the C runtime parsed, argv[0] first.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

unsigned long type_of(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return 99;
  return GetFileType(h);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t target[MAX_PATH * 4];
  if (GetEnvironmentVariableW(L"VESK_RECORD_FILE", target, MAX_PATH * 4) == 0) return 2;
  std::string out;
  out += "stdin=" + std::to_string(type_of(STD_INPUT_HANDLE)) +
         " stdout=" + std::to_string(type_of(STD_OUTPUT_HANDLE)) +
         " stderr=" + std::to_string(type_of(STD_ERROR_HANDLE)) + "\n";
  out += std::string("console=") + (GetConsoleWindow() != nullptr ? "1" : "0") + "\n";
  wchar_t probe[1024];
  const DWORD n = GetEnvironmentVariableW(L"VESK_RECORD_PROBE", probe, 1024);
  out += "probe=" + (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::string("<unset>") : utf8(probe)) + "\n";
  for (int i = 0; i < argc; ++i) out += utf8(argv[i]) + "\n";
  // Written whole under a temporary name, then renamed, so the reader never sees half a file.
  std::wstring temp = std::wstring(target) + L".part";
  FILE* f = _wfopen(temp.c_str(), L"wb");
  if (f == nullptr) return 3;
  fwrite(out.data(), 1, out.size(), f);
  fclose(f);
  return MoveFileExW(temp.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
