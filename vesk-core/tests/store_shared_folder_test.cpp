// Two processes on one config folder (a second session on the same home, a build-tree run
// beside the package): their writes never fail for each other, a reader never sees half a file,
// and changes made through the secret store by both are all kept.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform_test_util.hpp"
#include "store/config.hpp"
#include "store/files.hpp"
#include "store/secrets.hpp"

namespace fs = std::filesystem;

namespace vesk::store {
namespace {

using testutil::read_file;
using testutil::TempDir;

constexpr int kWriters = 2;
constexpr int kRounds = 150;

// One writer process: saves config.json and adds one secret per round; exits with the number of
// failed operations (at most 255).
[[noreturn]] void writer(const fs::path& dir, int id) {
  int failed = 0;
  FileStore secrets(dir / kSecretsFileName);
  for (int i = 0; i < kRounds; ++i) {
    Config c;
    c.agent_id = fmt::format("writer-{}-{}", id, i);
    c.account = api::Account{std::string(200 + static_cast<std::size_t>(i), 'a' + static_cast<char>(id))};
    if (!save_config(c, dir / kConfigFileName)) ++failed;
    if (!secrets.set(fmt::format("w{}/{}", id, i), std::string(100, 'x'))) ++failed;
  }
  ::_exit(failed > 255 ? 255 : failed);
}

TEST(SharedConfigFolder, TwoWritingProcessesNeverFailOrTearAFile) {
  TempDir dir;
  ASSERT_TRUE(save_config(Config{}, dir.path() / kConfigFileName));
  std::vector<pid_t> children;
  for (int id = 0; id < kWriters; ++id) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) writer(dir.path(), id);
    children.push_back(child);
  }

  // Read while they write: every read is one whole record.
  std::size_t reads = 0;
  std::size_t torn = 0;
  std::vector<int> statuses(children.size(), -1);
  std::size_t ended = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ended < children.size() && std::chrono::steady_clock::now() < give_up) {
    const auto text = read_file(dir.path() / kConfigFileName);
    ++reads;
    if (!json::from_json<Config>(text)) ++torn;
    for (std::size_t k = 0; k < children.size(); ++k) {
      int status = 0;
      if (statuses[k] == -1 && ::waitpid(children[k], &status, WNOHANG) == children[k]) {
        statuses[k] = status;
        ++ended;
      }
    }
  }
  for (std::size_t k = 0; k < children.size(); ++k) {
    if (statuses[k] == -1) {
      ::kill(children[k], SIGKILL);
      ::waitpid(children[k], &statuses[k], 0);
      ADD_FAILURE() << "writer " << k << " didn't end in time";
    }
  }
  for (std::size_t k = 0; k < children.size(); ++k) {
    ASSERT_TRUE(WIFEXITED(statuses[k])) << "writer " << k;
    EXPECT_EQ(WEXITSTATUS(statuses[k]), 0) << "failed saves of writer " << k;
  }
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";

  // Every secret of both writers is there: no read-change-write lost another's change.
  FileStore secrets(dir.path() / kSecretsFileName);
  auto all = secrets.entries();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kWriters * kRounds));
  // No temporary file is left behind, and nothing was taken for damage.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const auto name = e.path().filename().string();
    EXPECT_TRUE(name == "config.json" || name == "secrets.json" || name.ends_with(".lock")) << name;
  }
}

// The lock of a state file is one holder's at a time, across processes too.
TEST(SharedConfigFolder, AFileLockIsHeldByOneAtATime) {
  TempDir dir;
  const auto lock_file = dir.path() / "engine.lock";
  auto first = FileLock::try_acquire(lock_file);
  ASSERT_TRUE(first && *first);
  auto second = FileLock::try_acquire(lock_file);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // a second holder in this process is refused too

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto other = FileLock::try_acquire(lock_file);
    ::_exit(other && !*other ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process got the held lock";

  (*first)->release();
  auto again = FileLock::try_acquire(lock_file);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace vesk::store
