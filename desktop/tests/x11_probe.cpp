/*
 * Answers each question about the screen by walking the X server's window tree afresh from the
 * root, with a callback that picks out the matching windows; nothing is cached between calls. The
 * queries and the close request share the connection opened by the constructor and need it to be
 * open, so ok() has to be checked first. Pointer moves and screenshots run command-line tools as
 * child processes instead.
 */
#include "x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "session.hpp"

namespace vesk::desktop::testing {
namespace {

using namespace std::chrono_literals;

struct Seen {
  Window window;
  XWindowAttributes attributes;
  Box box;
};

// Every window below `w`, depth first.
void walk(Display* d, Window w, const std::function<void(const Seen&)>& visit) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // A window destroyed since its parent listed it makes this fail, and its branch is skipped.
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    Seen s{children[i], {}, {}};
    if (XGetWindowAttributes(d, children[i], &s.attributes)) {
      Window child = 0;
      // Attributes give a position relative to the parent. Translating the window's own origin
      // gives root coordinates at any depth: without borders, a child at (10, 20) in a frame at
      // (100, 50) yields (110, 70).
      XTranslateCoordinates(d, children[i], root, 0, 0, &s.box.x, &s.box.y, &child);
      s.box.width = s.attributes.width;
      s.box.height = s.attributes.height;
      visit(s);
    }
    walk(d, children[i], visit);
  }
  if (children) XFree(children);
}

std::string name_of(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name) out = name;
  if (name) XFree(name);
  return out;
}

std::string class_of(Display* d, Window w) {
  XClassHint hint{nullptr, nullptr};
  std::string out;
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_name) out = hint.res_name;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  return out;
}

// The window of that title, not the tray icon: in an X11 tray the icon is a small window that
// carries the icon's title, which is the product's name while nothing prints.
bool titled_window(Display* d, const Seen& s, const std::string& title) {
  // One side above 64 pixels is enough: 65x20 can match, 64x64 can't.
  return (s.box.width > 64 || s.box.height > 64) && name_of(d, s.window) == title;
}

// Xlib's default handler ends the process on a protocol error; returning lets the failed call
// report it, which walk() relies on.
int quiet_errors(Display*, XErrorEvent*) { return 0; }  // windows come and go while we look

bool run_tool(const std::vector<std::string>& args, const std::string& display) {
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = start(args, {"PATH=/usr/bin:/bin", "DISPLAY=" + display}, quiet);
  ::close(quiet);
  // A tool still running after 20 s is ended and counts as failed, because an empty status doesn't
  // equal 0.
  auto status = wait_exit(pid, 20s);
  if (!status) end(pid);
  return status == 0;
}

}  // namespace

X11Probe::X11Probe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  // The handler applies to the whole process, not just to this connection.
  XSetErrorHandler(quiet_errors);
}

X11Probe::~X11Probe() {
  if (display_) XCloseDisplay(display_);
}

bool X11Probe::viewable(const std::string& title) {
  bool found = false;
  walk(display_, DefaultRootWindow(display_), [&](const Seen& s) {
    if (s.attributes.map_state == IsViewable && titled_window(display_, s, title)) found = true;
  });
  return found;
}

bool X11Probe::request_close(const std::string& title) {
  Window target = 0;
  walk(display_, DefaultRootWindow(display_), [&](const Seen& s) {
    // The first match in the walk is kept, a parent before its children; it needn't be viewable.
    if (!target && titled_window(display_, s, title)) target = s.window;
  });
  if (!target) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = target;
  e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, target, False, NoEventMask, &e);
  // Nothing here waits for a reply, so without the flush the event could stay in Xlib's buffer.
  // True means it was sent, not that the window closed.
  XFlush(display_);
  return true;
}

std::vector<Box> X11Probe::small_windows(const std::string& instance, int max_size) {
  std::vector<Box> out;
  walk(display_, DefaultRootWindow(display_), [&](const Seen& s) {
    if (s.attributes.map_state == IsViewable && s.box.width <= max_size && s.box.height <= max_size &&
        class_of(display_, s.window) == instance) {
      out.push_back(s.box);
    }
  });
  return out;
}

std::vector<Box> X11Probe::popups() {
  std::vector<Box> out;
  walk(display_, DefaultRootWindow(display_), [&](const Seen& s) {
    if (s.attributes.map_state == IsViewable && s.attributes.override_redirect) out.push_back(s.box);
  });
  // Ordered by area: a 200x300 menu (60000) comes before a 120x25 tooltip (3000).
  std::sort(out.begin(), out.end(), [](const Box& a, const Box& b) { return a.width * a.height > b.width * b.height; });
  return out;
}

std::vector<Box> X11Probe::windows_of_class(const std::string& instance) {
  std::vector<Box> out;
  walk(display_, DefaultRootWindow(display_), [&](const Seen& s) {
    if (s.attributes.map_state == IsViewable && class_of(display_, s.window) == instance) out.push_back(s.box);
  });
  return out;
}

bool pointer(int x, int y, int button, int clicks, const std::string& display) {
  std::vector<std::string> args{"xdotool", "mousemove", std::to_string(x), std::to_string(y)};
  // Moving and clicking share one xdotool run, so they happen in order. Two clicks of button 1
  // append "click --repeat 2 --delay 120 1".
  if (clicks > 0) {
    for (const char* a : {"click", "--repeat"}) args.emplace_back(a);
    args.push_back(std::to_string(clicks));
    args.emplace_back("--delay");
    args.emplace_back("120");
    args.push_back(std::to_string(button));
  }
  return run_tool(args, display);
}

bool screenshot(const std::string& display, const Box& part, const std::string& file) {
  const std::string crop = std::to_string(part.width) + "x" + std::to_string(part.height) + "+" +
                           std::to_string(part.x) + "+" + std::to_string(part.y);
  return run_tool({"import", "-display", display, "-window", "root", "-crop", crop, "+repage", file}, display);
}

}  // namespace vesk::desktop::testing
