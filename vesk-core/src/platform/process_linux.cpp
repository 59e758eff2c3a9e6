#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace vesk::platform {
namespace {

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  void wait() override {
    if (pid_ <= 0) return;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
  }

  long id() const override { return pid_; }

 private:
  pid_t pid_;
};

// Frees the spawn attributes and file actions whatever path the start takes.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::error_code> start_process(const Command& command) {
  if (command.program.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));

  std::vector<std::string> arg_store;
  arg_store.reserve(command.args.size() + 1);
  arg_store.push_back(command.program);
  for (const auto& a : command.args) arg_store.push_back(a);
  std::vector<char*> argv;
  argv.reserve(arg_store.size() + 1);
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (command.environment) {
    for (const auto& [k, v] : *command.environment) env_store.push_back(std::string(k).append("=").append(v));
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  SpawnSetup s;
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our sockets and files stay ours: the child gets only its three null streams.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#endif
  // The child starts with no blocked signals and default handlers, whatever our threads set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));

  pid_t pid = -1;
  // A bare name is looked up on the search path; anything with a slash is a path.
  if (command.program.find('/') == std::string::npos) {
    rc = posix_spawnp(&pid, command.program.c_str(), &s.actions, &s.attr, argv.data(), env);
  } else {
    rc = posix_spawn(&pid, command.program.c_str(), &s.actions, &s.attr, argv.data(), env);
  }
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  return std::make_unique<PosixChild>(pid);
}

}  // namespace vesk::platform
