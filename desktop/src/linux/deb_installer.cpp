#include "linux/deb_installer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "store/files.hpp"

extern char** environ;

namespace vesk::desktop {
namespace fs = std::filesystem;

namespace {

// Bytes read back from the end of the installer's output; only its last line reaches a message, so
// the whole log is never loaded.
constexpr std::size_t kKeptOutput = 4096;
constexpr std::size_t kMaxLineShown = 300;

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The program the user knows as the installer: under pkexec, the one pkexec starts.
std::string installer_name(std::span<const std::string> command) {
  if (command.empty()) return "the installer";
  if (base_name(command[0]) == "pkexec") {
    // Skips pkexec's options: for /usr/bin/pkexec --disable-internal-agent /usr/bin/apt-get
    // install, the name is "apt-get". With nothing but options after it, the name stays "pkexec".
    for (std::size_t i = 1; i < command.size(); ++i) {
      if (!command[i].starts_with("--")) return base_name(command[i]);
    }
  }
  return base_name(command[0]);
}

// The last line of the output that holds something, as printable text of a sane length.
std::string last_line_of(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) {
    output.remove_suffix(1);
  }
  // A carriage return counts as a line break too, so of a progress line redrawn in place only the
  // final state is kept.
  if (auto nl = output.find_last_of("\r\n"); nl != std::string_view::npos) output = output.substr(nl + 1);
  std::string line;
  for (char c : output.substr(0, kMaxLineShown)) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes become spaces, while bytes from 0x80 up pass unchanged, which keeps UTF-8 text
    // readable.
    line += (u < 0x20 || u == 0x7F) ? ' ' : c;
  }
  return line;
}

// Removes the folder when it goes out of scope, ignoring errors because a destructor has no one to
// report them to. Don't copy it: each copy would remove the same folder.
struct Folder {
  fs::path path;
  ~Folder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::expected<void, std::string> write_package(const fs::path& folder, const std::string& name,
                                               std::string_view bytes) {
  const fs::path path = folder / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(
        fmt::format("couldn't write the update to {}: {}", path.string(), store::os_error_text(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(
          fmt::format("couldn't write the update to {}: {}", path.string(), store::os_error_text(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    return std::unexpected(
        fmt::format("couldn't write the update to {}: {}", path.string(), store::os_error_text(errno)));
  }
  return {};
}

// `status` is set only after a normal exit and `signal` only when a signal ended the process, so
// installer_outcome can tell the two apart.
struct Ended {
  std::optional<int> status;
  int signal = 0;
  std::string output;  // the last bytes written to its output and error streams
};

// Runs the installer with its output in a file of the private folder rather than a pipe to
// this process: should the program end meanwhile, the package manager goes on undisturbed
// instead of dying of a broken pipe halfway through the install.
std::expected<Ended, std::string> run(const std::vector<std::string>& command, const fs::path& folder) {
  const fs::path log = folder / "installer-output";
  const int out = ::open(log.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected(fmt::format("couldn't start the installer: {}", store::os_error_text(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ::close(out);
    return std::unexpected(
        fmt::format("the installer {} can't be started: {}", command[0], store::os_error_text(spawned)));
  }
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) != pid) {
    if (errno != EINTR) {
      const int err = errno;
      ::close(out);
      return std::unexpected(fmt::format("couldn't wait for the installer: {}", store::os_error_text(err)));
    }
  }
  Ended ended;
  if (WIFEXITED(wait_status)) ended.status = WEXITSTATUS(wait_status);
  else if (WIFSIGNALED(wait_status)) ended.signal = WTERMSIG(wait_status);
  const off_t size = std::max<off_t>(::lseek(out, 0, SEEK_END), 0);
  const off_t from = size > static_cast<off_t>(kKeptOutput) ? size - static_cast<off_t>(kKeptOutput) : 0;
  ended.output.resize(static_cast<std::size_t>(size - from));
  const ssize_t got = size > 0 ? ::pread(out, ended.output.data(), ended.output.size(), from) : 0;
  ended.output.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  ::close(out);
  return ended;
}

}  // namespace

std::optional<std::string> find_system_program(std::string_view name) {
  for (std::string_view dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = fmt::format("{}/{}", dir, name);
    struct stat st{};
    // stat follows links, so a link to a program counts, while a folder of that name doesn't.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> standard_installer_command(bool root, const ProgramFinder& find) {
  const auto apt = find("apt-get");
  const auto dpkg = find("dpkg");
  if (!apt && !dpkg) return std::unexpected("this system has no package manager for Debian packages (apt-get or dpkg)");
  // The placeholder stays in the command until install() knows the package's path. That path
  // contains slashes, by which apt-get takes it for a local file and not for a package to look up.
  std::vector<std::string> manager = apt ? std::vector<std::string>{*apt, "install", "-y", std::string(kPackageArg)}
                                         : std::vector<std::string>{*dpkg, "-i", std::string(kPackageArg)};
  if (root) return manager;
  const auto pkexec = find("pkexec");
  if (!pkexec) {
    return std::unexpected(
        "pkexec (the desktop's prompt for the administrator's rights) isn't installed, so the update can't be installed");
  }
  // Only the desktop's own prompt: pkexec's text prompt would wait on a terminal nobody watches.
  std::vector<std::string> command{*pkexec, "--disable-internal-agent"};
  command.insert(command.end(), manager.begin(), manager.end());
  return command;
}

bool valid_package_file_name(std::string_view name) {
  if (name.size() <= 4 || name.size() > 200 || !name.ends_with(".deb") || name[0] == '.' || name[0] == '-')
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '~' || c == '-';
  });
}

std::expected<void, std::string> installer_outcome(std::span<const std::string> command, std::optional<int> exit_status,
                                                   int signal, std::string_view last_line) {
  // An empty optional never equals 0, so an end by signal doesn't pass as success.
  if (exit_status == 0) return {};
  const std::string said = last_line.empty() ? std::string() : fmt::format(": {}", last_line);
  if (!exit_status) return std::unexpected(fmt::format("{} was ended by signal {}", installer_name(command), signal));
  if (!command.empty() && base_name(command[0]) == "pkexec") {
    // pkexec's own statuses: the prompt was dismissed, or the rights weren't given.
    if (*exit_status == 126) return std::unexpected("the request for the administrator's rights was dismissed");
    if (*exit_status == 127) {
      return std::unexpected(fmt::format("the administrator's rights to install the update weren't given{}", said));
    }
  }
  // Status 100 from /usr/bin/apt-get with the last line "E: no space" reads "apt-get ended with
  // status 100: E: no space". Statuses 126 and 127 also end here when the command isn't pkexec.
  return std::unexpected(fmt::format("{} ended with status {}{}", installer_name(command), *exit_status, said));
}

PackageInstaller::PackageInstaller(std::vector<std::string> command, fs::path temp_dir)
    : command_(std::move(command)), temp_dir_(std::move(temp_dir)) {}

std::expected<void, std::string> PackageInstaller::install(std::string_view file_name, std::string_view bytes) const {
  if (!valid_package_file_name(file_name)) {
    return std::unexpected(fmt::format("{:?} isn't a Debian package's file name", file_name));
  }
  auto command = command_;
  if (command.empty()) {
    auto standard = standard_installer_command(::geteuid() == 0, find_system_program);
    if (!standard) return std::unexpected(standard.error());
    command = std::move(*standard);
  }

  fs::path base = temp_dir_;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
  }
  std::string pattern = (base / "quillforge-vesk-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("couldn't make a private folder for the update in {}: {}", base.string(),
                                       store::os_error_text(errno)));
  }
  const Folder folder{pattern};
  const std::string name(file_name);
  if (auto written = write_package(folder.path, name, bytes); !written) return written;

  const std::string package = (folder.path / name).string();
  for (auto& arg : command) {
    for (auto pos = arg.find(kPackageArg); pos != std::string::npos;
         pos = arg.find(kPackageArg, pos + package.size())) {
      arg.replace(pos, kPackageArg.size(), package);
    }
  }
  auto ended = run(command, folder.path);
  if (!ended) return std::unexpected(ended.error());
  return installer_outcome(command, ended->status, ended->signal, last_line_of(ended->output));
}

}  // namespace vesk::desktop
