#pragma once
// Installing a downloaded update: the Debian package is written into a private folder of its
// own and handed to the package manager, through the desktop's authorisation prompt (pkexec)
// when the program doesn't run as root.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::desktop {

// Stands for the package file's path in an installer command.
inline constexpr std::string_view kPackageArg = "{package}";

// A program's full path when it is installed, else none.
using ProgramFinder = std::function<std::optional<std::string>(std::string_view name)>;

// Looks in the system's own folders (/usr/sbin, /usr/bin, /sbin, /bin), never on the PATH of
// the environment: the program started with the administrator's rights must be the system's.
std::optional<std::string> find_system_program(std::string_view name);

// The standard command: pkexec apt-get install -y {package} when not root (apt-get resolves the
// package's dependencies); apt-get install -y, else dpkg -i, when already root. An error names
// what is missing.
std::expected<std::vector<std::string>, std::string> standard_installer_command(bool root, const ProgramFinder& find);

// A file name the installer may be handed: ASCII letters, digits and "._+~-", not starting with
// '.' or '-', ending in ".deb", at most 200 bytes.
bool valid_package_file_name(std::string_view name);

// What an installer's end means, from its exit status (none: the signal `signal` ended it) and
// the last line it wrote; pkexec's own statuses are told apart when the command starts pkexec.
std::expected<void, std::string> installer_outcome(std::span<const std::string> command, std::optional<int> exit_status,
                                                   int signal, std::string_view last_line);

class PackageInstaller {
 public:
  // `command` empty: the standard one, chosen at each install. `temp_dir` empty: $TMPDIR when
  // it is absolute, else /tmp.
  explicit PackageInstaller(std::vector<std::string> command = {}, std::filesystem::path temp_dir = {});

  // Writes `bytes` as `file_name` into a new folder only the user can enter (0700; nothing in
  // it pre-exists, so nothing is written through a link), runs the installer on it with its
  // input on the null device and its output in a file there, waits for it to end, then removes
  // the folder. Success only when the installer ended with status 0.
  std::expected<void, std::string> install(std::string_view file_name, std::string_view bytes) const;

 private:
  std::vector<std::string> command_;
  std::filesystem::path temp_dir_;
};

}  // namespace vesk::desktop
