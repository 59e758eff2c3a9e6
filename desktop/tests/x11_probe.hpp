#pragma once
// What a test sees of the program's windows on its private X server: whether the window
// "Quillforge Vesk" is viewable, where the tray icon sits, the close request a window manager
// sends, pop-ups (menus, tooltips) and screenshots.

#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace vesk::desktop::testing {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;  // in root coordinates
};

class X11Probe {
 public:
  explicit X11Probe(const std::string& display);
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The viewable window with this title, anywhere in the tree (a window manager reparents); a
  // tray icon of that title doesn't count.
  bool viewable(const std::string& title);
  // Asks the window with this title to close, as a window manager's close button does.
  bool request_close(const std::string& title);
  // Viewable windows of the process whose WM_CLASS instance is `instance`, no larger than
  // `max_size` on either side (a tray icon).
  std::vector<Box> small_windows(const std::string& instance, int max_size);
  // Viewable override-redirect windows (menus, tooltips), largest first.
  std::vector<Box> popups();
  // The root window's top-level windows with this WM_CLASS instance.
  std::vector<Box> windows_of_class(const std::string& instance);

 private:
  Display* display_ = nullptr;
};

// Moves the pointer there and clicks `clicks` times with `button` (xdotool); 0 clicks only moves.
bool pointer(int x, int y, int button, int clicks, const std::string& display);
// A PNG of a part of the screen (ImageMagick's import); false when it couldn't be taken.
bool screenshot(const std::string& display, const Box& part, const std::string& file);

}  // namespace vesk::desktop::testing
