#pragma once
// Where the running program comes from, which decides what the start-at-login entry and the
// link handler start: the Debian package's /usr/bin/quillforge-vesk, an AppImage (the file
// $APPIMAGE names, not the executable inside its mount, which is gone once it ends), or any
// other place such as a build tree. And starting this program again in its own process.

#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace vesk::desktop {

inline constexpr std::string_view kPackagedProgram = "/usr/bin/quillforge-vesk";

enum class ProgramPlace { package, appimage, elsewhere };

struct ProgramLocation {
  ProgramPlace place = ProgramPlace::elsewhere;
  std::string path;  // what an entry starts
  bool operator==(const ProgramLocation&) const = default;
};

// `executable`: the running executable's path; `env` gives APPIMAGE and APPDIR, which an
// AppImage's runtime sets (a program inherits them from an AppImage that started it, so the
// executable must lie inside APPDIR).
ProgramLocation locate_program(std::string_view executable, const platform::EnvGet& env);

// The running executable's path, without the " (deleted)" that the system adds once a package
// update has replaced the file; `fallback` when it can't be read.
std::string running_executable(std::string_view fallback);

// Replaces this process by a new start of its executable with `args` (the program path first).
// Returns only when that fails, with the error's text.
std::string restart_program(const std::vector<std::string>& args);
// Replaces this process by `program` started with `args` after the program path; returns only
// when that fails, with the error's text.
std::string start_program_instead(const std::string& program, const std::vector<std::string>& args);

}  // namespace vesk::desktop
