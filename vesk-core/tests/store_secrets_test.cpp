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
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spdlog/sinks/ostream_sink.h>

#include "log/log.hpp"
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
  EXPECT_TRUE(testutil::entries_starting(dir.path(), "secrets.tmp").empty());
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

// Captures what the store logs, one line per message.
class LogCapture {
 public:
  LogCapture() {
    log::init(log::Filter::default_filter(), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  ~LogCapture() { log::init(log::Filter::default_filter(), false); }
  std::vector<std::string> lines() const {
    std::vector<std::string> all;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

 private:
  std::ostringstream out_;
};

// A damaged secrets.json is met as a damaged config.json is: one warning that names the file and
// what was lost, the file kept aside, and every secret that could still be read kept and used.
TEST(FileSecrets, DamagedFileWarnsIsKeptAsideAndKeepsWhatReads) {
  using Map = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* name;
    std::string text;
    Map kept;
    const char* lost;
  };
  const Case cases[] = {
      {"cut short in a value",
       R"({"s/token":"tok","s/printer/p1":"{\"apiKey\":)",
       {{"s/token", "tok"}},
       "the 1 secret that could be read is kept"},
      {"cut short after a member",
       "{\n  \"a\": \"1\",\n  \"b\": \"2\",",
       {{"a", "1"}, {"b", "2"}},
       "the 2 secrets that could be read are kept"},
      {"junk after the object", R"({"s/token":"t"} x)", {{"s/token", "t"}}, "the 1 secret"},
      {"a value that isn't a text among texts", R"({"a":5,"b":"2","c":null})", {{"b", "2"}}, "the 1 secret"},
      {"an array", "[\"a\"]", {}, "no secret in it could be read"},
      {"null", "null", {}, "no secret in it could be read"},
      {"a byte-order mark", "\xEF\xBB\xBF{\"s/token\":\"t\"}", {}, "no secret in it could be read"},
      {"junk", "\x01\x02garbage", {}, "no secret in it could be read"},
      {"empty", "", {}, "no secret in it could be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "secrets.json";
    write_file(file, c.text);
    FileStore store(file);
    {
      LogCapture capture;
      auto entries = store.entries();
      ASSERT_TRUE(entries);
      EXPECT_EQ(*entries, c.kept);
      const auto lines = capture.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("warn"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(file.string() + " can't be used ("), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.lost), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("kept as secrets.json.bad"), std::string::npos) << lines[0];
    }
    EXPECT_EQ(read_file(dir.path() / "secrets.json.bad"), c.text);
    EXPECT_EQ(mode_of(file), 0600u);
    {
      // Mended: the next reads are quiet and find the same; a change keeps what was saved.
      LogCapture capture;
      for (const auto& [key, value] : c.kept) EXPECT_EQ(store.get(key).value(), value);
      ASSERT_TRUE(store.set("new", "v"));
      EXPECT_TRUE(capture.lines().empty());
    }
    Map after = c.kept;
    after["new"] = "v";
    EXPECT_EQ(store.entries().value(), after);
    EXPECT_EQ(read_file(dir.path() / "secrets.json.bad"), c.text);
  }

  // A folder in the file's place: nothing in it can be read; it is moved aside whole.
  TempDir dir;
  const auto file = dir.path() / "secrets.json";
  fs::create_directory(file);
  write_file(file / "inside", "kept");
  FileStore store(file);
  {
    LogCapture capture;
    EXPECT_EQ(store.get("s/token").value(), std::nullopt);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("a folder stands in its place"), std::string::npos);
  }
  EXPECT_EQ(read_file(dir.path() / "secrets.json.bad" / "inside"), "kept");
  ASSERT_TRUE(store.set("s/token", "new"));
  EXPECT_EQ(read_file(file), "{\n  \"s/token\": \"new\"\n}");
}

// A store that can't be read is not an empty one: the operation fails and nothing is written.
TEST(FileSecrets, ReadFailureFailsTheOperationAndWritesNothing) {
  TempDir dir;
  write_file(dir.path() / "elsewhere.json", R"({"token":"t"})");
  fs::create_symlink(dir.path() / "elsewhere.json", dir.path() / "secrets.json");
  FileStore store(dir.path() / "secrets.json");
  EXPECT_FALSE(store.get("token"));
  EXPECT_FALSE(store.entries());
  auto set = store.set("token", "new");
  ASSERT_FALSE(set);
  EXPECT_FALSE(set.error().empty());
  EXPECT_FALSE(store.remove("token"));
  EXPECT_FALSE(fs::exists(dir.path() / "secrets.json.bad"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "secrets.json"));
  EXPECT_EQ(read_file(dir.path() / "elsewhere.json"), R"({"token":"t"})");
}

TEST(FileSecrets, PlantedTemporaryLinkIsNotWrittenThrough) {
  TempDir dir;
  write_file(dir.path() / "victim", "untouched");
  // Opening the temporary name for writing in the ordinary way would follow this link and
  // overwrite the victim file.
  fs::create_symlink(dir.path() / "victim", dir.path() / "secrets.tmp");
  FileStore store(dir.path() / "secrets.json");
  ASSERT_TRUE(store.set("k", "v"));
  EXPECT_EQ(read_file(dir.path() / "victim"), "untouched");
  EXPECT_EQ(store.get("k").value(), "v");
  // mode_of doesn't follow links, so this also shows that the link wasn't renamed into place: on
  // Linux a link's own mode reads 0777.
  EXPECT_EQ(mode_of(dir.path() / "secrets.json"), 0600u);
}

// A set rewrites the whole file, so two overlapping sets that read the same old content would lose
// one of the entries. Eight threads with 20 keys apiece must leave 160 entries. They share one
// FileStore, so the test says nothing about two stores or processes on the same file.
TEST(FileSecrets, ConcurrentSetsLoseNothing) {
  TempDir dir;
  FileStore store(dir.path() / "secrets.json");
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; store is captured by
    // reference and outlives them because of the join below.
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
  // These strings are what entries are looked up by, so a changed form would no longer find
  // secrets saved under the earlier one.
  EXPECT_EQ(token_key("quillforge.example"), "quillforge.example/token");
  EXPECT_EQ(printer_key("localhost-8080", "p1"), "localhost-8080/printer/p1");
  EXPECT_EQ(secure_storage_unreachable("x"), "Couldn't access platform secure storage: x");
  EXPECT_EQ(secure_storage_failure("y"), "Platform secure storage failure: y");
}

// ---- Keychain on the Secret Service ----

class KeychainSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    // A probe that finds no entry is still a success holding nullopt, so the tests are skipped on
    // an error and not on an empty keyring.
    auto probe = store_.get(kProbeKey);
    if (!probe) GTEST_SKIP() << "no Secret Service reachable (" << probe.error() << "); run under scripts/test";
    // The process id keeps runs going on at the same time from touching one another's entries in
    // the shared keyring.
    prefix_ = fmt::format("vesk-test-{}/", ::getpid());
  }
  void TearDown() override {
    // Runs after failed and skipped tests too. The result is dropped because a test may have
    // removed its key already.
    for (const auto& k : used_) (void)store_.remove(k);
  }
  // Records the key before handing it out, so TearDown cleans up even when an ASSERT ends the test
  // early. It returns a copy, since a reference into used_ would dangle once the vector grows.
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
  // The table made with g_hash_table_new neither copies nor frees its strings, so k has to outlive
  // the lookup.
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("Quillforge Vesk"));
  g_hash_table_insert(attrs, const_cast<char*>("username"), const_cast<char*>(k.c_str()));
  GError* error = nullptr;
  // Without a schema the lookup matches on the two attributes alone.
  gchar* found = secret_password_lookupv_sync(nullptr, attrs, nullptr, &error);
  g_hash_table_unref(attrs);
  ASSERT_EQ(error, nullptr);
  // A lookup without a match returns null and sets no error, so the error check above is not
  // enough.
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "second");
  // Memory from a libsecret lookup goes back through this call, which clears the password before
  // freeing it.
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
  // Copies the value, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vesk-test-bus", 1);
  KeychainStore store;
  auto r = store.get(kProbeKey);
  // The address is put back before the skip below can return, otherwise later tests in this
  // process would inherit the dead one.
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
  // This body runs in two processes. The child, marked by the variable, makes the keychain calls
  // and returns here; the parent goes on to set up the silent bus and start it.
  if (std::getenv("VESK_SILENT_BUS_CHILD")) {
    KeychainStore store(std::chrono::milliseconds(300));
    for (int op = 0; op < 3; ++op) {
      SCOPED_TRACE(op);
      const auto t0 = std::chrono::steady_clock::now();
      std::string error;
      if (op == 0) error = store.set("k", "v").error();
      if (op == 1) error = store.get("k").error();
      if (op == 2) error = store.remove("k").error();
      // The store's bound is 300 ms, so 5 s leaves ample room for a slow machine. Three calls just
      // under that limit take less than 15 s, well inside the parent's wait.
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
  // sun_path is a fixed array that must also hold the ending zero, so the path has to be strictly
  // shorter before strcpy copies it.
  ASSERT_LT(socket_path.string().size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The kernel completes connections from the backlog without an accept, so the client connects
  // and then waits for a reply that doesn't come.
  ASSERT_EQ(::listen(listener, 16), 0);  // connections wait in the backlog, never answered

  // The fork is followed by an exec because a plain fork would copy any bus connection libsecret
  // already holds. If exec fails, exit code 127 makes the last check fail.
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
    // With WNOHANG, waitpid returns 0 while the child runs and its id once it has ended. 600
    // rounds of 50 ms make the 30 s.
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(listener);
  EXPECT_TRUE(ended) << "a keychain call blocked past its bound";
  // A killed child fails here as well, since WIFEXITED holds for a normal exit only.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed";
}

}  // namespace
}  // namespace vesk::store
