#include "linux/program.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "store/files.hpp"

namespace vesk::desktop {

ProgramLocation locate_program(std::string_view executable, const platform::EnvGet& env) {
  const auto appimage = env("APPIMAGE");
  const auto appdir = env("APPDIR");
  // An APPDIR of just "/" is refused, since every absolute path would lie inside it.
  if (appimage && appdir && appimage->starts_with('/') && appdir->starts_with('/') && appdir->size() > 1) {
    std::string inside = *appdir;
    // The closing slash keeps /tmp/app from matching /tmp/application/bin/x.
    if (!inside.ends_with('/')) inside += '/';
    if (executable.starts_with(inside)) return {ProgramPlace::appimage, *appimage};
  }
  if (executable == kPackagedProgram) return {ProgramPlace::package, std::string(kPackagedProgram)};
  return {ProgramPlace::elsewhere, std::string(executable)};
}

std::string running_executable(std::string_view fallback) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || exe.empty()) return std::string(fallback);
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

std::string restart_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The kernel's link to the running executable still works when a package update has removed
  // the file's name.
  ::execv("/proc/self/exe", argv.data());
  return store::os_error_text(errno);
}

std::string start_program_instead(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return store::os_error_text(errno);
}

}  // namespace vesk::desktop
