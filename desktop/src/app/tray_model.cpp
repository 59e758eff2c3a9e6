/*
 * Turns an agent snapshot into the texts and menu entries of the tray, as plain data without
 * drawing or stored state. The menu is built from header_text and one printer_status_text line per
 * printer, the tooltip reuses that same line, and percent_of does the rounding for both the lines
 * and the title, so their figures agree. Since nothing is remembered, a new snapshot needs new
 * calls.
 */
#include "app/tray_model.hpp"

#include <cmath>

#include <fmt/format.h>

#include "runner/names.hpp"

namespace vesk::desktop {

using api::ConnectionState;
using api::LinkState;
using api::PrinterState;

std::string header_text(const agent::StateSnapshot& s) {
  // The link state decides first; the connection counts only once the computer is linked.
  switch (s.link) {
    case LinkState::unlinked: return "Not linked to Quillforge";
    case LinkState::pairing: return "Waiting for you to approve in the browser";
    case LinkState::linked: break;
  }
  if (s.connection == ConnectionState::online && s.account) return fmt::format("Linked as {}", *s.account);
  if (s.connection == ConnectionState::connecting) return "Connecting to Quillforge…";
  return "Can't reach Quillforge, trying again";
}

long long percent_of(double progress) {
  // llround has no defined result for infinities or NaN, so they are caught first. Values aren't
  // clamped: 0.256 gives 26 and 1.5 gives 150.
  if (!std::isfinite(progress)) return 0;  // not a number (or no finite one)
  return std::llround(progress * 100.0);
}

std::string printer_status_text(const agent::PrinterStatus& p) {
  std::string state;
  switch (p.state) {
    case PrinterState::idle:
      state = p.kind == api::PrinterKind::bambu_connect ? "through Bambu Connect" : "ready";
      break;
    case PrinterState::printing:
      state = "printing";
      // Progress and time left are independent options, so the line may show either, both or
      // neither, as in "Name: printing 26%".
      if (p.progress) state += fmt::format(" {}%", percent_of(*p.progress));
      if (p.time_left_seconds) state += fmt::format(", {} left", runner::time_left_text(*p.time_left_seconds));
      break;
    case PrinterState::paused: state = "paused"; break;
    case PrinterState::finished: state = "finished"; break;
    case PrinterState::error: state = "needs attention"; break;
    case PrinterState::offline: state = "can't reach it"; break;
    case PrinterState::needs_approval: state = "press Allow in OctoPrint"; break;
  }
  return fmt::format("{}: {}", p.name, state);
}

// The menu has two shapes: a linked computer gets printer lines, printer actions and "unlink", any
// other gets "link" alone in their place. Header and printer lines are disabled because they only
// inform.
MenuModel tray_menu_model(const agent::StateSnapshot& s, const std::optional<std::string>& update_version,
                          const std::expected<bool, std::string>& start_at_login) {
  using K = MenuEntry::Kind;
  auto text = [](std::string id, std::string label, bool enabled) {
    return MenuEntry{K::text, std::move(id), std::move(label), enabled, false};
  };
  const MenuEntry separator{K::separator, "", "", false, false};
  const bool linked = s.link == LinkState::linked;

  MenuModel m;
  m.push_back(text("header", header_text(s), false));
  m.push_back(separator);
  if (linked) {
    if (s.printers.empty()) {
      m.push_back(text("none", "No printers yet", false));
    } else {
      // The prefix keeps a printer's id apart from the fixed ids: a printer with the id "scan"
      // becomes "printer:scan".
      for (const auto& p : s.printers) m.push_back(text("printer:" + p.id, printer_status_text(p), false));
    }
    m.push_back(separator);
    m.push_back(text("open_printers", "Open Printers page", true));
    m.push_back(text("add_printer", "Add a printer…", true));
    // Disabled while a scan is running.
    m.push_back(text("scan", "Look for printers again", !s.scanning));
  } else {
    m.push_back(text("link", "Link to Quillforge…", true));
  }
  m.push_back(separator);
  if (update_version) m.push_back(text("install_update", fmt::format("Install update {}", *update_version), true));
  m.push_back(MenuEntry{K::check, "start_at_login", "Start at login", true, start_at_login.value_or(false)});
  m.push_back(text("show", "Show window", true));
  if (linked) m.push_back(text("unlink", "Unlink this computer", true));
  m.push_back(separator);
  m.push_back(text("quit", "Quit Quillforge Vesk", true));
  return m;
}

std::optional<std::string> tray_title(const agent::StateSnapshot& s) {
  // Stays empty until a printing printer with a progress turns up. Progress values NaN, 0.2 and
  // 0.7 give "70%"; NaN alone still gives a title, "0%", through percent_of.
  std::optional<double> best;
  for (const auto& p : s.printers) {
    if (p.state != PrinterState::printing || !p.progress) continue;
    const double v = *p.progress;
    // A value that is not a number counts only when nothing better is there.
    if (!best || std::isnan(*best) || (!std::isnan(v) && v > *best)) best = v;
  }
  if (!best) return std::nullopt;
  return fmt::format("{}%", percent_of(*best));
}

std::string tray_tooltip(const agent::StateSnapshot& s) {
  for (const auto& p : s.printers) {
    // Takes the first printing printer in snapshot order, which may not be the one whose progress
    // the title shows.
    if (p.state == PrinterState::printing) return printer_status_text(p);
  }
  return std::string(kProductName);
}

}  // namespace vesk::desktop
