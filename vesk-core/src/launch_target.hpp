#pragma once
// What starts an installed slicer: the slicer search finds one, the launcher starts it. Below
// both, so the search needn't know the launcher.

#include <filesystem>
#include <string>
#include <variant>

#include "api/records.hpp"

namespace vesk::launcher {

// How a program is started.
struct AppBundle {  // "open" "-a" {application} {file}
  std::string application;
  bool operator==(const AppBundle&) const = default;
};
struct Executable {  // {path} {file}
  std::filesystem::path path;
  bool operator==(const Executable&) const = default;
};
struct Flatpak {  // "flatpak" "run" "--file-forwarding" {id} "@@" {file} "@@"
  std::string id;
  bool operator==(const Flatpak&) const = default;
};
using LaunchTarget = std::variant<AppBundle, Executable, Flatpak>;

// One installed slicer.
struct FoundSlicer {
  LaunchTarget target;
  api::Slicer slicer{};
  bool operator==(const FoundSlicer&) const = default;
};

}  // namespace vesk::launcher
