// The X11 tray icon on its own, in this process, under a private X server with trayer: whatever
// order the icon is offered and withdrawn in, even within one turn of the main loop, it docks
// and GTK reports no critical (a "gdk_window_thaw_toplevel_updates" one comes from a status icon
// hidden or renamed before GTK has seen the reply to its plug's first resize).

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtk/xembed_icon.hpp"
#include "session.hpp"

// GTK keeps its one-time allocations until the process ends.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace vesk::desktop::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> g_problems;  // criticals and warnings of GDK and GTK

void keep_problem(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
  g_problems.push_back(std::string(domain ? domain : "") + ": " + (message ? message : ""));
}

// Runs the main loop until `done` or the limit.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {}
    g_usleep(10'000);
  }
  return done();
}

// One X server, session bus and tray for the whole program: GTK opens its display once.
class Desktop : public ::testing::Environment {
 public:
  static inline bool ok = false;
  static inline std::string why;

  void SetUp() override {
    if (!on_path("trayer")) {
      why = "trayer is missing";
      return;
    }
    session_ = std::make_unique<PrivateSession>();
    if (!session_->ok()) {
      why = session_->why;
      return;
    }
    ::setenv("DISPLAY", session_->display.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_->bus_address.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) {
      why = "GTK can't open the display";
      return;
    }
    for (const char* domain : {"Gdk", "Gtk", "GLib-GObject"}) {
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), keep_problem,
                        nullptr);
    }
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    trayer_ = start(trayer_command(), {"PATH=/usr/bin:/bin", "HOME=/tmp", "DISPLAY=" + session_->display}, quiet);
    ::close(quiet);
    ok = true;
  }
  void TearDown() override {
    end(trayer_);
    session_.reset();
  }

 private:
  std::unique_ptr<PrivateSession> session_;
  pid_t trayer_ = -1;
};

struct Pixbufs {
  Pixbufs() {
    small = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    large = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
    gdk_pixbuf_fill(small, 0x3080c0ff);
    gdk_pixbuf_fill(large, 0x3080c0ff);
  }
  ~Pixbufs() {
    g_object_unref(small);
    g_object_unref(large);
  }
  GdkPixbuf* small;
  GdkPixbuf* large;
};

TEST(XembedIcon, DocksWithoutGtkCriticalsWhateverTheOrderOfShowAndHide) {
  if (!Desktop::ok) GTEST_SKIP() << Desktop::why;
  struct Case {
    const char* name;
    std::vector<bool> at_once;  // visibility changes made within one turn of the main loop
    bool again;                 // once docked: withdrawn, then offered again
    bool labelled;              // a title and tooltip set before it is offered and while it is
  };
  const Case cases[] = {
      {"offered", {true}, false, false},
      {"offered, withdrawn and offered again at once", {true, false, true}, false, false},
      {"offered, withdrawn at once, offered later", {true, false}, false, false},
      {"withdrawn once docked, then offered again", {true}, true, false},
      {"a title and tooltip set before and while offered", {true}, false, true},
  };
  Pixbufs images;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_problems.clear();
    int changes = 0;
    XembedIcon icon({nullptr, nullptr, [&] { ++changes; }}, images.small, images.large);
    icon.set_menu({});
    if (c.labelled) {
      icon.set_title("41%");
      icon.set_tooltip("Voron: printing 41%");
    }
    for (bool visible : c.at_once) icon.set_visible(visible);
    if (!c.at_once.back()) {
      run_until([] { return false; }, 300ms);  // the plug's resize is answered meanwhile
      EXPECT_FALSE(icon.embedded());
      icon.set_visible(true);
    }
    if (c.labelled) icon.set_tooltip("Voron: printing 42%");
    ASSERT_TRUE(run_until([&] { return icon.embedded(); })) << "never docked";
    EXPECT_GT(changes, 0);
    if (c.again) {
      icon.set_visible(false);
      EXPECT_FALSE(icon.embedded());
      icon.set_visible(true);
      ASSERT_TRUE(run_until([&] { return icon.embedded(); })) << "not docked again";
    }
    run_until([] { return false; }, 300ms);  // the tray's last events
    icon.set_visible(false);
    run_until([] { return false; }, 100ms);
    EXPECT_EQ(g_problems, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vesk::desktop::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new vesk::desktop::testing::Desktop);
  return RUN_ALL_TESTS();
}
