#pragma once
// What the tray shows, as data: the menu entries built from a snapshot, the printer lines, the
// title and the tooltip. The GTK layer only draws these.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/snapshot.hpp"

namespace vesk::desktop {

inline constexpr std::string_view kProductName = "Quillforge Vesk";

struct MenuEntry {
  enum class Kind { text, check, separator };
  Kind kind = Kind::text;
  std::string id;
  std::string label;
  bool enabled = false;
  bool checked = false;
  bool operator==(const MenuEntry&) const = default;
};

using MenuModel = std::vector<MenuEntry>;

enum class MouseButton { left, middle, right };

// What the icon itself reports; click and double click carry the button.
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
};

std::string header_text(const agent::StateSnapshot& snapshot);
std::string printer_status_text(const agent::PrinterStatus& printer);
// Progress times 100, halves away from zero; a value that is not a number gives 0.
long long percent_of(double progress);

// The menu for a snapshot, the waiting update's version and the registrar's answer to whether
// start at login is enabled (an error counts as not enabled).
MenuModel tray_menu_model(const agent::StateSnapshot& snapshot, const std::optional<std::string>& update_version,
                          const std::expected<bool, std::string>& start_at_login);

// "{}%" of the highest progress among printing printers that have one; nullopt clears the title.
std::optional<std::string> tray_title(const agent::StateSnapshot& snapshot);
// The first printing printer's line, else the product name.
std::string tray_tooltip(const agent::StateSnapshot& snapshot);

}  // namespace vesk::desktop
