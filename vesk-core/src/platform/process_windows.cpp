#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/win32_windows.hpp"

namespace vesk::platform {
namespace {

// Owns the process handle from the launch until wait() or the destructor closes it, whichever
// comes first. Destroying the object neither stops the child nor waits for it.
class WinChildProcess final : public ChildProcess {
 public:
  WinChildProcess(HANDLE process, DWORD id) : process_(process), id_(id) {}
  ~WinChildProcess() override {
    if (process_ != nullptr) CloseHandle(process_);
  }
  WinChildProcess(const WinChildProcess&) = delete;
  WinChildProcess& operator=(const WinChildProcess&) = delete;

  // Blocks with no time limit. The handle is closed and set to null here, so a second call returns
  // at once and the destructor doesn't close it again. The id stays readable afterwards.
  void wait() override {
    if (process_ == nullptr) return;
    WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
    process_ = nullptr;
  }
  long id() const override { return static_cast<long>(id_); }

 private:
  HANDLE process_;
  DWORD id_;
};

// Closes its handle at scope exit. CreateFileW reports failure as INVALID_HANDLE_VALUE, not null,
// so both values count as holding nothing.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

std::error_code invalid_input() { return win32::system_error(ERROR_INVALID_PARAMETER); }

bool has_path_part(std::wstring_view program) { return program.find_first_of(L"\\/:") != std::wstring_view::npos; }

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A bare program name is looked up on the search path only (with ".exe" added when it has no
// extension), never in the current folder, so a file dropped there can't stand in for it.
std::expected<std::wstring, std::error_code> resolve_program(const std::wstring& program,
                                                             const std::optional<std::string>& path_var) {
  if (has_path_part(program)) return program;
  std::vector<std::wstring> names{program};
  if (program.find(L'.') == std::wstring::npos) names.insert(names.begin(), program + L".exe");
  const auto wide_path = path_var ? win32::to_wide(*path_var) : std::nullopt;
  if (wide_path) {
    std::wstring_view rest = *wide_path;
    while (!rest.empty()) {
      const size_t cut = rest.find(L';');
      std::wstring folder(rest.substr(0, cut));
      rest = cut == std::wstring_view::npos ? std::wstring_view() : rest.substr(cut + 1);
      std::erase(folder, L'"');
      if (folder.empty()) continue;
      if (folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
      for (const auto& name : names) {
        if (is_file(folder + name)) return folder + name;
      }
    }
  }
  return std::unexpected(win32::system_error(ERROR_FILE_NOT_FOUND));
}

std::optional<std::string> path_variable(const Command& command) {
  if (!command.environment) return get_env("PATH");
  for (const auto& [name, value] : *command.environment) {
    if (CompareStringOrdinal(win32::to_wide(name).value_or(L"").c_str(), -1, L"PATH", -1, TRUE) == CSTR_EQUAL) {
      return value;
    }
  }
  return std::nullopt;
}

// "NAME=VALUE\0...\0\0", sorted by name without regard to case, as Windows keeps it.
std::expected<std::wstring, std::error_code> environment_block(const Environment& env) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  for (const auto& [name, value] : env) {
    auto wide_name = win32::to_wide(name);
    auto wide_value = win32::to_wide(value);
    // The search for '=' starts at index 1, so names like "=C:", which Windows uses for per-drive
    // folders, pass while "A=B" is refused. A NUL inside a value would end its entry early.
    if (!wide_name || !wide_value || wide_name->empty() ||
        wide_name->find_first_of(std::wstring_view(L"=\0", 2), 1) != std::wstring::npos ||
        wide_value->find(L'\0') != std::wstring::npos) {
      return std::unexpected(invalid_input());
    }
    entries.emplace_back(std::move(*wide_name), std::move(*wide_value));
  }
  std::ranges::sort(entries, [](const auto& a, const auto& b) {
    return CompareStringOrdinal(a.first.c_str(), static_cast<int>(a.first.size()), b.first.c_str(),
                                static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& [name, value] : entries) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  // An empty environment still needs two NULs. With this line it gives "\0\0", while A=1 gives
  // "A=1\0\0".
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::error_code> start_process(const Command& command) {
  auto program = win32::to_wide(command.program);
  // A quote can't be written inside the quoted program name.
  if (!program || program->empty() || program->find_first_of(std::wstring_view(L"\"\0", 2)) != std::wstring::npos) {
    return std::unexpected(invalid_input());
  }
  auto application = resolve_program(*program, path_variable(command));
  if (!application) return std::unexpected(application.error());

  // The program name as the child sees it (argv[0]), then the arguments.
  std::wstring line = L"\"" + *program + L"\"";
  for (const auto& arg : command.args) {
    auto wide = win32::to_wide(arg);
    if (!wide || wide->find(L'\0') != std::wstring::npos) return std::unexpected(invalid_input());
    line.push_back(L' ');
    win32::append_quoted_argument(line, *wide);
  }

  std::optional<std::wstring> block;
  if (command.environment) {
    auto b = environment_block(*command.environment);
    if (!b) return std::unexpected(b.error());
    block = std::move(*b);
  }

  // Standard input, output and error on the null device; that one handle is the only one the
  // child inherits.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
  if (!null_device.valid()) return std::unexpected(win32::system_error(GetLastError()));

  SIZE_T attribute_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<unsigned char> attribute_storage(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
    return std::unexpected(win32::system_error(GetLastError()));
  }
  HANDLE inherited = null_device.get();
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited, sizeof inherited,
                                 nullptr, nullptr)) {
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    return std::unexpected(win32::system_error(error));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device.get();
  startup.StartupInfo.hStdOutput = null_device.get();
  startup.StartupInfo.hStdError = null_device.get();
  startup.lpAttributeList = attributes;

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (command.no_window) flags |= CREATE_NO_WINDOW;

  PROCESS_INFORMATION info{};
  const BOOL ok = CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                 block ? block->data() : nullptr, nullptr, &startup.StartupInfo, &info);
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!ok) return std::unexpected(win32::system_error(error));
  CloseHandle(info.hThread);
  return std::make_unique<WinChildProcess>(info.hProcess, info.dwProcessId);
}

}  // namespace vesk::platform
