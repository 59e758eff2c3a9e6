// The file secret store on real files, and the keychain backend against a real Secret Service
// (the test script runs a private gnome-keyring; without one those tests skip).

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform_test_util.hpp"
#include "store/secrets.hpp"

namespace fs = std::filesystem;

namespace vesk::store {
namespace {

using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FileSecrets, FormatOrderAndPrivacy) {
  TempDir dir;
  const auto file = dir.path() / "secrets.json";
  FileStore store(file);
  EXPECT_EQ(store.name(), "file");

  EXPECT_EQ(store.get("never").value(), std::nullopt);
  ASSERT_TRUE(store.remove("never"));
  EXPECT_FALSE(fs::exists(file));  // deleting nothing writes nothing

  ::umask(022);
  ASSERT_TRUE(store.set("b", "2"));
  ASSERT_TRUE(store.set("a", "ünï \"quoted\"\n"));
  EXPECT_EQ(read_file(file), "{\n  \"a\": \"ünï \\\"quoted\\\"\\n\",\n  \"b\": \"2\"\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "secrets.tmp"));
  EXPECT_EQ(store.get("a").value(), "ünï \"quoted\"\n");

  const auto before = read_file(file);
  const auto mtime = fs::last_write_time(file);
  ASSERT_TRUE(store.remove("missing"));
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(fs::last_write_time(file), mtime);

  ASSERT_TRUE(store.set("a", "replaced"));
  ASSERT_TRUE(store.remove("b"));
  EXPECT_EQ(read_file(file), "{\n  \"a\": \"replaced\"\n}");
  ASSERT_TRUE(store.remove("a"));
  EXPECT_EQ(read_file(file), "{}");

  // A repeated key in the file: the later value counts.
  write_file(file, R"({"k":"first","k":"second"})");
  EXPECT_EQ(store.get("k").value(), "second");
}

TEST(FileSecrets, CorruptFileReadsEmptyAndIsKeptAsideBeforeTheNextWrite) {
  const char* cases[] = {
      "[\"a\"]",
      "null",
      R"({"token":5})",
      R"({"token":null})",
      "\xEF\xBB\xBF{\"token\":\"t\"}",
      R"({"token":"t"} x)",
      "{\"token\":",
      "",
  };
  for (const char* text : cases) {
    TempDir dir;
    const auto file = dir.path() / "secrets.json";
    write_file(file, text);
    FileStore store(file);
    EXPECT_EQ(store.get("token").value(), std::nullopt) << text;
    ASSERT_TRUE(store.remove("token")) << text;
    EXPECT_EQ(read_file(file), text);  // nothing to delete, nothing written
    ASSERT_TRUE(store.set("new", "v")) << text;
    EXPECT_EQ(read_file(file), "{\n  \"new\": \"v\"\n}");
    EXPECT_EQ(read_file(dir.path() / "secrets.json.bad"), text);
  }
}

TEST(FileSecrets, ReadFailureFailsTheOperationAndWritesNothing) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& dir);
  };
  const Case cases[] = {
      {"a folder in the file's place", [](const fs::path& dir) { fs::create_directory(dir / "secrets.json"); }},
      {"a symbolic link in the file's place",
       [](const fs::path& dir) {
         write_file(dir / "elsewhere.json", R"({"token":"t"})");
         fs::create_symlink(dir / "elsewhere.json", dir / "secrets.json");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.prepare(dir.path());
    FileStore store(dir.path() / "secrets.json");
    EXPECT_FALSE(store.get("token")) << c.name;
    auto set = store.set("token", "new");
    ASSERT_FALSE(set) << c.name;
    EXPECT_FALSE(set.error().empty());
    EXPECT_FALSE(store.remove("token")) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "secrets.json.bad")) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "secrets.tmp")) << c.name;
    if (fs::exists(dir.path() / "elsewhere.json")) {
      EXPECT_EQ(read_file(dir.path() / "elsewhere.json"), R"({"token":"t"})");
    }
  }
}

TEST(FileSecrets, PlantedTemporaryLinkIsNotWrittenThrough) {
  TempDir dir;
  write_file(dir.path() / "victim", "untouched");
  fs::create_symlink(dir.path() / "victim", dir.path() / "secrets.tmp");
  FileStore store(dir.path() / "secrets.json");
  ASSERT_TRUE(store.set("k", "v"));
  EXPECT_EQ(read_file(dir.path() / "victim"), "untouched");
  EXPECT_EQ(store.get("k").value(), "v");
  EXPECT_EQ(mode_of(dir.path() / "secrets.json"), 0600u);
}

TEST(FileSecrets, ConcurrentSetsLoseNothing) {
  TempDir dir;
  FileStore store(dir.path() / "secrets.json");
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = store.set(fmt::format("k{}-{}", t, i), fmt::format("v{}", i));
        EXPECT_TRUE(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(store.get(fmt::format("k{}-{}", t, i)).value(), fmt::format("v{}", i));
    }
  }
}

TEST(SecretKeys, Forms) {
  EXPECT_EQ(token_key("quillforge.example"), "quillforge.example/token");
  EXPECT_EQ(printer_key("localhost-8080", "p1"), "localhost-8080/printer/p1");
  EXPECT_EQ(secure_storage_unreachable("x"), "Couldn't access platform secure storage: x");
  EXPECT_EQ(secure_storage_failure("y"), "Platform secure storage failure: y");
}

// ---- Keychain on the Secret Service ----

class KeychainSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto probe = store_.get(kProbeKey);
    if (!probe) GTEST_SKIP() << "no Secret Service reachable (" << probe.error() << "); run under scripts/test";
    prefix_ = fmt::format("vesk-test-{}/", ::getpid());
  }
  void TearDown() override {
    for (const auto& k : used_) (void)store_.remove(k);
  }
  std::string key(std::string_view name) {
    used_.push_back(prefix_ + std::string(name));
    return used_.back();
  }

  KeychainStore store_;
  std::string prefix_;
  std::vector<std::string> used_;
};

TEST_F(KeychainSecrets, SetGetReplaceRemove) {
  EXPECT_EQ(store_.name(), "keychain");
  const auto k = key("token");
  EXPECT_EQ(store_.get(k).value(), std::nullopt);
  ASSERT_TRUE(store_.remove(k));  // nothing there: still a success

  const std::string value = "tøkén ✓ \"x\"";
  ASSERT_TRUE(store_.set(k, value));
  EXPECT_EQ(store_.get(k).value(), value);
  ASSERT_TRUE(store_.set(k, "second"));
  EXPECT_EQ(store_.get(k).value(), "second");

  // The entry is findable by the service and the key, the way other tools look it up.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("Quillforge Vesk"));
  g_hash_table_insert(attrs, const_cast<char*>("username"), const_cast<char*>(k.c_str()));
  GError* error = nullptr;
  gchar* found = secret_password_lookupv_sync(nullptr, attrs, nullptr, &error);
  g_hash_table_unref(attrs);
  ASSERT_EQ(error, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "second");
  secret_password_free(found);

  ASSERT_TRUE(store_.remove(k));
  EXPECT_EQ(store_.get(k).value(), std::nullopt);
}

TEST_F(KeychainSecrets, KeysAreSeparate) {
  const auto a = key("printer/a");
  const auto b = key("printer/b");
  ASSERT_TRUE(store_.set(a, R"({"apiKey":"A"})"));
  ASSERT_TRUE(store_.set(b, R"({"password":"B"})"));
  EXPECT_EQ(store_.get(a).value(), R"({"apiKey":"A"})");
  ASSERT_TRUE(store_.remove(a));
  EXPECT_EQ(store_.get(a).value(), std::nullopt);
  EXPECT_EQ(store_.get(b).value(), R"({"password":"B"})");
}

TEST(KeychainUnreachable, ReportsTheNoAccessForm) {
  // With the session bus out of reach the store can't be asked; that is an error, not "no entry".
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vesk-test-bus", 1);
  KeychainStore store;
  auto r = store.get(kProbeKey);
  if (keep) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keep->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // libsecret keeps the connection an earlier test of this process made.
  if (r) GTEST_SKIP() << "this process already holds a Secret Service connection";
  EXPECT_TRUE(r.error().starts_with("Couldn't access platform secure storage: ")) << r.error();
}

// A Secret Service that takes the connection and never answers (the part of a locked keyring
// waiting on a prompt nobody sees): each call gives the unreachable error within its bound.
// libsecret keeps one bus connection per process, so the calls run in a child process of this
// program on a bus socket of its own.
TEST(KeychainBound, ASilentSecretServiceGivesAnErrorInTime) {
  if (std::getenv("VESK_SILENT_BUS_CHILD")) {
    KeychainStore store(std::chrono::milliseconds(300));
    for (int op = 0; op < 3; ++op) {
      SCOPED_TRACE(op);
      const auto t0 = std::chrono::steady_clock::now();
      std::string error;
      if (op == 0) error = store.set("k", "v").error();
      if (op == 1) error = store.get("k").error();
      if (op == 2) error = store.remove("k").error();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
      EXPECT_TRUE(error.starts_with("Couldn't access platform secure storage: ")) << error;
    }
    return;
  }
  TempDir dir;
  const auto socket_path = dir.path() / "bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // connections wait in the backlog, never answered

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("VESK_SILENT_BUS_CHILD", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path.string()).c_str(), 1);
    ::execl("/proc/self/exe", "test_store", "--gtest_filter=KeychainBound.ASilentSecretServiceGivesAnErrorInTime",
            "--gtest_brief=1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {  // at most 30 s
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(listener);
  EXPECT_TRUE(ended) << "a keychain call blocked past its bound";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed";
}

}  // namespace
}  // namespace vesk::store
