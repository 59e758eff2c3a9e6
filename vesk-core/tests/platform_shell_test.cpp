/*
 * Checks how open_with_shell hands links, files and folders to the desktop, using a throwaway
 * session instead of the user's own. The first fixture set-up builds that session, and its
 * environment then serves each test in the process. Default-handler launches are observed through
 * a record file that the recording script writes, and file manager requests through a fake service
 * on the private bus. Each test starts without a record, so finding one means its own call ran the
 * handler. Without a bus, the handler tests still run and the file manager test is skipped.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "platform_test_util.hpp"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

// The session the shell opener sees: a private D-Bus daemon and XDG folders that name one
// default handler, a recording script, for web links, "bambu-connect:" links and folders.
// Set up once per process, before anything of GIO runs, since GIO caches what it reads.
class ShellSession {
 public:
  // Builds the session on the first call and returns the same one afterwards; the destructor runs
  // at process exit. The first call has to come before open_with_shell, because the constructor
  // sets the environment GIO reads.
  static ShellSession& get() {
    static ShellSession session;
    return session;
  }

  // True even when the bus failed to start. A test that needs the bus checks bus_address() for
  // empty and reports why_not().
  bool ready() const { return ready_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& bus_address() const { return address_; }
  fs::path record() const { return dir_ / "record"; }
  const testutil::TempDir& dir() const { return dir_; }

  // The wait after SIGTERM reaps the daemon. This body runs before the members are destroyed, so
  // the folder with the daemon's socket and configuration still exists while it shuts down.
  ~ShellSession() {
    if (bus_) {
      ::kill(static_cast<pid_t>(bus_->id()), SIGTERM);
      bus_->wait();
    }
  }

 private:
  ShellSession() {
    const fs::path root = dir_.path();
    testutil::write_recorder(root / "recorder", record());
    // This entry declares what the recorder can open; mimeapps.list below makes it the default for
    // those types. The %u passes a single target as one argument.
    testutil::write_file(root / "data/applications/vesk-recorder.desktop",
                         "[Desktop Entry]\nType=Application\nName=Vesk test recorder\n"
                         "Exec=" +
                             (root / "recorder").string() +
                             " %u\n"
                             "MimeType=x-scheme-handler/https;x-scheme-handler/bambu-connect;inode/directory;\n");
    testutil::write_file(root / "config/mimeapps.list",
                         "[Default Applications]\n"
                         "x-scheme-handler/https=vesk-recorder.desktop\n"
                         "x-scheme-handler/bambu-connect=vesk-recorder.desktop\n"
                         "inode/directory=vesk-recorder.desktop\n");
    // Empty folders stand in for the system-wide ones, so handlers installed on the machine can't
    // be picked and the results don't depend on it.
    fs::create_directories(root / "data-sys");
    fs::create_directories(root / "config-sys");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "data-sys").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "config-sys").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");

    // No service folders: nothing on this bus can be started on demand.
    const fs::path socket = root / "bus";
    testutil::write_file(root / "bus.conf",
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:path=" +
                             socket.string() +
                             "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // With --nofork the daemon stays the direct child, so the pid held in bus_ is the one the
    // destructor signals and waits for.
    auto bus = start_process(Command{"dbus-daemon", {"--nofork", "--config-file=" + (root / "bus.conf").string()}});
    if (!bus) {
      why_not_ = "dbus-daemon can't be started: " + bus.error().message();
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ready_ = true;  // the default-handler cases still run
      return;
    }
    bus_ = std::move(*bus);
    // Waits for the socket for at most about 5 seconds (500 rounds of 10 ms). Clients can't
    // connect before it exists.
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(socket)) {
      why_not_ = "the private D-Bus daemon did not come up";
    } else {
      address_ = "unix:path=" + socket.string();
    }
    if (address_.empty()) {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ready_ = true;
  }

  // Declared first and so destroyed last: the other members refer to things inside this folder.
  testutil::TempDir dir_;
  std::unique_ptr<ChildProcess> bus_;
  // Stays empty when there is no usable bus.
  std::string address_;
  std::string why_not_;
  bool ready_ = false;
};

// A file manager on the private bus that answers ShowItems and records each call.
class FakeFileManager {
 public:
  struct Call {
    std::vector<std::string> uris;
    std::string startup_id;
  };

  // Everything is set up on the calling thread, and the loop thread starts last. ctx_ is the
  // thread default while the object is registered, which makes GIO deliver its method calls to
  // that context and hence to the loop thread. The object is registered before the name is
  // requested, so nobody can reach the name and find no object behind it.
  explicit FakeFileManager(const std::string& address) {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   static_cast<GDBusConnectionFlags>(
                                                       G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &err);
    if (conn_) {
      node_ = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.FileManager1'>"
          "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
          "</interface></node>",
          &err);
      static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
      registration_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/FileManager1", node_->interfaces[0],
                                                        &vtable, this, nullptr, &err);
      GVariant* reply =
          g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // Stays false if the connection or the request fails, so the test must assert owned()
        // before relying on the fake.
        owned_ = result == 1;
        g_variant_unref(reply);
      }
    }
    if (err) g_error_free(err);
    g_main_context_pop_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }

  ~FakeFileManager() {
    // Quit from inside the loop so a quit before the loop starts is not lost.
    g_main_context_invoke(
        ctx_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // After the join no on_call can be running, so the connection and the members it uses can be
    // taken down.
    thread_.join();
    if (conn_) {
      if (registration_) g_dbus_connection_unregister_object(conn_, registration_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (node_) g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  bool owned() const { return owned_; }
  // Returns a copy under the lock, since the loop thread may be adding calls meanwhile.
  std::vector<Call> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  // Runs on the loop thread. The call is stored before the reply goes out, so a client that has
  // received its reply will find its call in calls().
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    Call call;
    if (std::string_view(method) == "ShowItems") {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      // The iterator is allocated here and must be freed; the "&s" strings point into params, so
      // they are copied into the Call.
      g_variant_get(params, "(as&s)", &iter, &startup);
      const gchar* uri = nullptr;
      while (g_variant_iter_loop(iter, "&s", &uri)) call.uris.emplace_back(uri);
      g_variant_iter_free(iter);
      call.startup_id = startup;
      std::lock_guard lock(self->m_);
      self->calls_.push_back(call);
    }
    // A null value sends an empty reply, which matches ShowItems having no output arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
  std::thread thread_;
  // Guards calls_ alone; owned_ needs no lock because it is last written before thread_ starts.
  std::mutex m_;
  std::vector<Call> calls_;
};

// Removes the old record before each test, and afterwards checks that no exited child was left
// unreaped. The running bus daemon is not a zombie, so it doesn't trip that check.
class ShellOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ShellSession::get().ready());
    std::error_code ec;
    fs::remove(ShellSession::get().record(), ec);
  }
  void TearDown() override { EXPECT_TRUE(testutil::zombie_children().empty()); }

  // Waits up to 10 seconds for the handler, which runs as a separate process. The recorder renames
  // its finished file into place, so a record that exists is complete. Gives nullopt if none
  // appears.
  static std::optional<std::vector<std::string>> handler_args() {
    auto text = testutil::wait_for_file(ShellSession::get().record());
    if (!text) return std::nullopt;
    return testutil::parse_record(*text).args;
  }
  // Does no escaping: the caller passes the path already percent-encoded.
  static std::string uri_of(const fs::path& p) { return "file://" + p.string(); }
};

TEST_F(ShellOpen, LinksGoToTheDefaultHandlerUnchanged) {
  const char* links[] = {
      "https://quillforge.example/vesk?code=AB-12&next=%2Fdashboard",
      "bambu-connect://import-file?path=%2Ftmp%2Fjob%201.3mf&name=job%201&version=1.0.0",
  };
  for (const char* link : links) {
    std::error_code ec;
    // Without this, the second round would read the first link's record at once instead of waiting
    // for its own.
    fs::remove(ShellSession::get().record(), ec);
    auto r = open_with_shell(link);
    ASSERT_TRUE(r) << link << ": " << r.error();
    auto args = handler_args();
    ASSERT_TRUE(args) << link << ": the handler did not run";
    // One argument, byte for byte: "%2F" must not come back as "/", nor "%20" as a space.
    EXPECT_EQ(*args, std::vector<std::string>{link});
  }
}

TEST_F(ShellOpen, FileWithoutAHandlerGivesTheSystemsError) {
  // Neither the desktop entry nor mimeapps.list covers this file's type, so the lookup has nothing
  // to offer.
  const fs::path file = ShellSession::get().dir() / "notes.vesk-nothing-opens-this";
  testutil::write_file(file, "\x01\x02\x03 plain bytes");
  auto r = open_with_shell(file.string());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(fs::exists(ShellSession::get().record()));

  auto missing = open_with_shell((ShellSession::get().dir() / "no-such-file.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

TEST_F(ShellOpen, FolderIsShownByTheFileManager) {
  const auto& session = ShellSession::get();
  if (session.bus_address().empty()) GTEST_SKIP() << session.why_not();
  const fs::path folder = session.dir() / "My Prints";
  fs::create_directories(folder);
  // Lives until the end of this test; closing its connection gives up the bus name, so the test
  // that expects no file manager isn't affected.
  FakeFileManager fm(session.bus_address());
  ASSERT_TRUE(fm.owned());

  // A relative form of the folder is made absolute first.
  const fs::path relative = fs::relative(folder, fs::current_path());
  // From a working directory of /work/build, a folder /tmp/x/My Prints has the relative form
  // ../../tmp/x/My Prints. Both forms must yield the same URI.
  for (const fs::path& target : {folder, relative}) {
    auto r = open_with_shell(target.string());
    ASSERT_TRUE(r) << target << ": " << r.error();
  }
  auto calls = fm.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    // The space in "My Prints" has to arrive as "%20", since ShowItems takes URIs and not paths.
    EXPECT_EQ(c.uris, std::vector<std::string>{uri_of(session.dir().path() / "My%20Prints")});
    EXPECT_EQ(c.startup_id, "");
  }
  EXPECT_FALSE(fs::exists(session.record())) << "the default handler must not run as well";
}

// No FakeFileManager exists here and the bus can't start one on demand, so the request finds no
// owner and the default handler has to take over. This also holds without a bus, hence no skip.
TEST_F(ShellOpen, FolderGoesToTheDefaultHandlerWithoutAFileManager) {
  const auto& session = ShellSession::get();
  const fs::path folder = session.dir() / "Exports";
  fs::create_directories(folder);
  auto r = open_with_shell(folder.string());
  ASSERT_TRUE(r) << r.error();
  auto args = handler_args();
  ASSERT_TRUE(args);
  // The handler's desktop entry takes a URI; GIO hands a local folder over as its path.
  EXPECT_EQ(*args, std::vector<std::string>{folder.string()});
}

}  // namespace
}  // namespace vesk::platform
