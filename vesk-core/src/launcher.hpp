#pragma once
// The desktop actions the core may ask for: open a path or URL with the default handler, and
// open a job file in an installed slicer. The desktop shell makes one SystemOpener at start-up
// and lends it to the core; tests lend their own recording Opener.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "launch_target.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

namespace vesk::launcher {

// Shared, immutable, usable from any thread.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a path or URL with the system's default handler; the error is the system's text.
  virtual std::expected<void, std::string> open_target(std::string_view target) const = 0;
  // Starts the slicer on `file` and returns as soon as it is started.
  virtual std::expected<void, std::string> open_in_slicer(const std::filesystem::path& file,
                                                          const FoundSlicer& slicer) const = 0;
};

class SystemOpener final : public Opener {
 public:
  std::expected<void, std::string> open_target(std::string_view target) const override;
  std::expected<void, std::string> open_in_slicer(const std::filesystem::path& file,
                                                  const FoundSlicer& slicer) const override;
};

// What open_in_slicer reads of the running program; SystemOpener takes it fresh each call.
struct LaunchContext {
  platform::KnownFolders folders;
  platform::Environment environment;  // the program's own environment

  static LaunchContext current();
};

// open_in_slicer over an explicit context: the steps of SystemOpener::open_in_slicer.
std::expected<void, std::string> open_in_slicer(const std::filesystem::path& file, const FoundSlicer& slicer,
                                                const LaunchContext& context);

// The child's environment for a program started from one with `parent`: nullopt (inherit it
// unchanged) unless both APPDIR and APPIMAGE are set, i.e. the program runs from an AppImage.
std::optional<platform::Environment> child_environment(const platform::Environment& parent);

// A command for `program` ready for arguments: child_environment applied, no console window.
platform::Command new_command(std::string program, const platform::Environment& parent);

// The command that opens `file` with `target`, with exactly the arguments listed above.
platform::Command launch_command(const LaunchTarget& target, const std::filesystem::path& file,
                                 const platform::Environment& parent);

// True when `path` is inside /snap (the root, then a folder named snap).
bool is_snap_path(const std::filesystem::path& path);

// Where a file for a snap-packaged slicer is copied: {Downloads or HOME}/Quillforge Vesk.
// The error is "no home folder".
std::expected<std::filesystem::path, std::string> snap_copy_folder(const LaunchContext& context);

}  // namespace vesk::launcher
