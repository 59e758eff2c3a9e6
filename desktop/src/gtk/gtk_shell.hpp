#pragma once
// The desktop web-view shell on GTK 3: the window "main" with its WebKitGTK view of the
// embedded UI (served from the "vesk-ui" scheme under the page's security policy, commands
// through the "vesk" script message handler, events through window.__veskEmit), the
// tray icon (TrayIcon), notifications, and the event loop's exits.

#include <memory>

#include "app/app.hpp"

namespace vesk::desktop {

// Creates the hidden window and returns the shell for `app` (which it reaches weakly).
std::shared_ptr<UiShell> make_gtk_shell(const AppHandle& app, void* gtk_application);

// Shows a desktop notification through libnotify; failures are dropped.
void show_notification(const std::string& title, const std::string& body);

}  // namespace vesk::desktop
