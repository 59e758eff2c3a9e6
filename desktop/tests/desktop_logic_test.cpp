// Start-up decisions, links and second launches, the tray's menu as data, the configuration.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/app_config.hpp"
#include "app/deep_link.hpp"
#include "app/entry.hpp"
#include "app/tray_model.hpp"
#include "text/white_space.hpp"

namespace vesk::desktop {
namespace {

using agent::PrinterStatus;
using agent::StateSnapshot;
using api::ConnectionState;
using api::LinkState;
using api::PrinterKind;
using api::PrinterState;

// A default-constructed App carries the production delays, and this is the one test here that
// reads them. Code that shortens a default to speed up a test run fails here.
TEST(RealTimings, TheShellsOwnDelays) {
  // The program's real values; the app tests run with short ones.
  const App app;
  const DesktopTimings& t = app.timings;
  EXPECT_EQ(t.first_update_check, std::chrono::seconds(30));
  // 21600 seconds is six hours. Durations compare by value across units, so storing the field in
  // hours or minutes would still pass.
  EXPECT_EQ(t.update_interval, std::chrono::seconds(21600));
  EXPECT_EQ(t.state_settle, std::chrono::milliseconds(100));
  EXPECT_EQ(t.tray_host_grace, std::chrono::seconds(1));
}

// The flag is compared as a whole string: case, a leading space, a missing dash or an attached
// value each make it a different argument. Repeating it changes nothing.
TEST(BackgroundFlag, OnlyTheExactArgumentAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool expected;
  };
  const Case cases[] = {
      {{"/usr/bin/quillforge-vesk"}, false},
      {{"/usr/bin/quillforge-vesk", "--background"}, true},
      {{"/usr/bin/quillforge-vesk", "x", "--background", "--background"}, true},
      {{"--background"}, true},  // the program path is looked at too
      {{"/p", "--Background"}, false},
      {{"/p", "--background=1"}, false},
      {{"/p", "-background"}, false},
      {{"/p", " --background"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(background_flag(c.args), c.expected) << testing::PrintToString(c.args);
  }
}

// The outcome depends on what is present, not on order: help wins over version, and version over
// an unknown option. Without either, the first unknown option is reported. An argument that
// doesn't start with a dash is no option and leaves the action at run.
TEST(CommandLine, OptionsAnsweredBeforeTheStart) {
  using A = CommandLine::Action;
  struct Case {
    std::vector<std::string> args;
    A action;
    // Filled for unknown_option and empty for the other actions, even when an unknown option
    // stands beside --help or --version.
    std::string option;
  };
  // A lone dash counts as an option here, and so do near misses of the background flag.
  // background_flag answers false for "--background=1" and "--Background", and this reader reports
  // them instead of letting the program start without the flag.
  const Case cases[] = {
      {{"/p"}, A::run, ""},
      {{"/p", "--background"}, A::run, ""},
      {{"/p", "--background", "quillforge-vesk://link"}, A::run, ""},
      {{"/p", "quillforge-vesk://open", "some-file.gcode"}, A::run, ""},  // not options: handed on
      {{"--help"}, A::run, ""},                                           // the program path isn't read
      {{"/p", "--help"}, A::help, ""},
      {{"/p", "--version"}, A::version, ""},
      {{"/p", "--version", "--help"}, A::help, ""},
      {{"/p", "--no-such-option", "--help"}, A::help, ""},
      {{"/p", "--no-such-option", "--version"}, A::version, ""},
      {{"/p", "--no-such-option"}, A::unknown_option, "--no-such-option"},
      {{"/p", "--background", "-x", "--y"}, A::unknown_option, "-x"},
      {{"/p", "--background=1"}, A::unknown_option, "--background=1"},
      {{"/p", "--Background"}, A::unknown_option, "--Background"},
      {{"/p", "-"}, A::unknown_option, "-"},
  };
  for (const auto& c : cases) {
    const CommandLine line = read_command_line(c.args);
    EXPECT_EQ(line.action, c.action) << testing::PrintToString(c.args);
    EXPECT_EQ(line.option, c.option) << testing::PrintToString(c.args);
  }
  // The help text is searched for every option the reader accepts plus the link form, so a new
  // option needs an entry in this list to be covered.
  const std::string usage = usage_text();
  for (const char* option : {"--background", "--help", "--version", "quillforge-vesk:LINK"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
  EXPECT_TRUE(usage.ends_with("\n"));
}

TEST(ServiceUrl, TrimmedThenTrailingSlashesRemoved) {
  const std::string built_in = "https://built.in";
  struct Case {
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, built_in},
      {"", built_in},
      {"  \t\n ", built_in},
      {"\xC2\xA0\xE3\x80\x80", built_in},  // Unicode spaces only
      {"\xFF\xFEhttp://x", built_in},      // not valid UTF-8
      {"  http://127.0.0.1:8080//  ", "http://127.0.0.1:8080"},
      {"https://example.test/base/", "https://example.test/base"},
      {"\xE2\x80\x83https://a.test\xE2\x80\x83", "https://a.test"},
      {"///", ""},  // not blank, so the slashes go and nothing is left
      {"https://a.test/ /", "https://a.test/ "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_url_from(c.value, built_in), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// The trim works on decoded characters, not on bytes. A malformed byte stops it on that side and
// is kept, so " \xFF " loses its two spaces and nothing else, and white space inside the text
// stays.
TEST(TrimWhiteSpace, OnlyWellFormedWhiteSpaceAtTheEndsGoes) {
  // A hex escape takes every hex digit that follows it, so a new row whose text goes on with a
  // digit or a letter from a to f must split the literal there.
  const std::pair<std::string, std::string> cases[] = {
      {"\xE2\x80\x83 x\xC2\xA0y \xE3\x80\x80", "x\xC2\xA0y"},
      // An overlong space, or a surrogate's bytes, are no character at all, so no white space.
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},
      {"x\xED\xA0\x80", "x\xED\xA0\x80"},
      {" \xFF ", "\xFF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::trim_white_space(in), out) << testing::PrintToString(in);
  // is_blank has to judge characters as the trim does: bytes the trim would keep mean the text
  // isn't blank.
  EXPECT_FALSE(text::is_blank("\xC0\xA0"));
}

// An absent DNS name and a blank one take different last resorts. Absent gives the physical name
// or "LocalHost"; blank gives the physical name or "This computer". A usable DNS name is returned
// untrimmed, with its outer spaces.
TEST(DeviceName, FallbacksInOrder) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt dns;
    Opt physical;
    std::string expected;
  };
  const Case cases[] = {
      {"workshop", "phys", "workshop"},
      {"  spaced  ", "phys", "  spaced  "},
      {std::nullopt, "phys", "phys"},
      {std::nullopt, std::nullopt, "LocalHost"},
      {"", "phys", "phys"},
      {"   ", std::nullopt, "This computer"},
      {std::nullopt, "  ", "  "},  // the replacement isn't tested for blankness again
      {"", "", ""},
  };
  for (const auto& c : cases) {
    int physical_reads = 0;
    // The physical name is passed as a function, so the calls can be counted. The counter starts
    // at zero for each case.
    auto physical = [&] {
      ++physical_reads;
      return c.physical;
    };
    EXPECT_EQ(device_name_from(c.dns, physical), c.expected)
        << testing::PrintToString(c.dns) << " / " << testing::PrintToString(c.physical);
    // Two reads are allowed because the name can be asked for once in place of an absent DNS name
    // and once more when the result is blank, as with an absent DNS name and a physical name of
    // two spaces.
    EXPECT_LE(physical_reads, 2);
  }
}

// The action is the link's host; user, port, path, query and fragment are dropped. A link of this
// scheme without a host means "open", so "quillforge-vesk:link" gives "open" and not "link".
// Surrounding white space is ignored.
TEST(DeepLink, ActionsOfLinks) {
  struct Case {
    std::string url;
    // Empty means the text is no valid link of this scheme, which callers must keep apart from the
    // "open" of a link without a host. A port that isn't a number spoils the whole link, though
    // the port itself is never part of the action.
    std::optional<std::string> action;
  };
  const Case cases[] = {
      {"quillforge-vesk://link", "link"},
      {"quillforge-vesk://link/path?q=1#f", "link"},
      {"quillforge-vesk://LINK", "LINK"},  // a host of this scheme keeps its case
      {"QUILLFORGE-VESK://link", "link"},  // the scheme doesn't
      {"quillforge-vesk:link", "open"},    // no host
      {"quillforge-vesk://open", "open"},
      {"quillforge-vesk://something-else", "something-else"},
      {"quillforge-vesk://user@link:99", "link"},
      {"  quillforge-vesk://link\n", "link"},
      {"quillforge-vesk://li nk", std::nullopt},  // a space can't be in a host
      {"quillforge-vesk://link:port", std::nullopt},
      {"https://link", std::nullopt},
      {"mailto:someone@example.test", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"quillforge-vesk", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deep_link_action(c.url), c.action) << c.url;
  }
}

// Two functions look at the same arguments by different rules. has_scheme_prefix_argument compares
// text with its case and finds a link beside other arguments; launch_link wants the link as the
// single argument after the program path and accepts the scheme in capitals.
TEST(DeepLink, SecondLaunchArguments) {
  const std::vector<std::string> schemes{"quillforge-vesk"};
  struct Case {
    std::vector<std::string> args;
    bool prefix;                      // the callback leaves the window to the link handling
    std::optional<std::string> link;  // what the registrar delivers
  };
  // The answers differ in two rows: a link followed by --background has the prefix but is not
  // delivered, and a link with a capital scheme is delivered without having the prefix. A change
  // to either function must keep both columns in view.
  const Case cases[] = {
      {{"/p"}, false, std::nullopt},
      {{"/p", "--background"}, false, std::nullopt},
      {{"/p", "quillforge-vesk://link"}, true, "quillforge-vesk://link"},
      {{"/p", "quillforge-vesk:link"}, true, "quillforge-vesk:link"},
      {{"/p", "quillforge-vesk://link", "--background"}, true, std::nullopt},
      {{"/p", "QUILLFORGE-VESK://link"}, false, "QUILLFORGE-VESK://link"},
      {{"/p", "quillforge-vesk"}, false, std::nullopt},
      {{"/p", "https://example.test"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_scheme_prefix_argument(c.args), c.prefix) << testing::PrintToString(c.args);
    EXPECT_EQ(launch_link(c.args, schemes), c.link) << testing::PrintToString(c.args);
  }
}

TEST(DeepLink, OpenedUrlPayloads) {
  // The quote in the second address has to be escaped in the payload, so the round trip fails if
  // the text is put together without JSON escaping.
  const std::vector<std::string> urls{"quillforge-vesk://link", "https://example.test/a\"b"};
  EXPECT_EQ(parse_opened_urls(opened_urls_payload(urls)), urls);
  // An empty list is a valid payload and gives an empty vector, not the nullopt that stands for a
  // malformed one.
  EXPECT_EQ(parse_opened_urls("[]"), std::vector<std::string>{});
  // The payload is taken whole or not at all: one element that isn't a string or isn't a URL
  // refuses the valid ones beside it too.
  for (const char* bad : {"", "{}", "\"quillforge-vesk://link\"", "[1]", "[\"quillforge-vesk://link\", \"no url\"]",
                          "[\"quillforge-vesk://link\""}) {
    EXPECT_EQ(parse_opened_urls(bad), std::nullopt) << bad;
  }
}

// Progress is a fraction, where 0.5 is half, and the time left is in seconds. Both are absent by
// default, which is not the same as zero: an absent progress leaves the percentage out of the
// text.
PrinterStatus printer(std::string id, std::string name, PrinterState state, std::optional<double> progress = {},
                      std::optional<std::uint64_t> left = {}, PrinterKind kind = PrinterKind::moonraker) {
  PrinterStatus p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.kind = kind;
  p.state = state;
  p.progress = progress;
  p.time_left_seconds = left;
  return p;
}

// Percentage and time appear for a printing printer only: the paused one has progress 0.5 and
// shows none. The kind can replace the state's text, so an idle printer behind Bambu Connect
// doesn't read "ready".
TEST(Tray, PrinterLines) {
  struct Case {
    PrinterStatus p;
    std::string expected;
  };
  // Worked through: 0.425 is 42.5 percent and rounds up to 43, and 3725 seconds are 1 hour, 2
  // minutes and 5 seconds, of which the seconds are dropped. A progress that is not a number shows
  // as 0%, while a missing one shows nothing.
  const Case cases[] = {
      {printer("a", "X1", PrinterState::idle, {}, {}, PrinterKind::bambu_connect), "X1: through Bambu Connect"},
      {printer("a", "Voron", PrinterState::idle), "Voron: ready"},
      {printer("a", "Voron", PrinterState::printing, 0.425, 3725), "Voron: printing 43%, 1 h 2 min left"},
      {printer("a", "Voron", PrinterState::printing), "Voron: printing"},
      {printer("a", "Voron", PrinterState::printing, {}, 59), "Voron: printing, under a minute left"},
      {printer("a", "Voron", PrinterState::printing, std::nan(""), {}), "Voron: printing 0%"},
      {printer("a", "Voron", PrinterState::paused, 0.5), "Voron: paused"},
      {printer("a", "Voron", PrinterState::finished), "Voron: finished"},
      {printer("a", "Voron", PrinterState::error), "Voron: needs attention"},
      {printer("a", "Voron", PrinterState::offline), "Voron: can't reach it"},
      {printer("a", "Mini", PrinterState::needs_approval, {}, {}, PrinterKind::octoprint),
       "Mini: press Allow in OctoPrint"},
  };
  for (const auto& c : cases) EXPECT_EQ(printer_status_text(c.p), c.expected);
  // Halves round away from zero: 0.5 percent becomes 1 and -0.5 becomes -1. The negative result
  // also shows that values aren't clamped at zero.
  EXPECT_EQ(percent_of(0.005), 1);
  EXPECT_EQ(percent_of(1.0), 100);
  EXPECT_EQ(percent_of(-0.005), -1);
}

// The connection defaults to offline and the account to none, so a linked snapshot made with one
// argument has the "Can't reach" header. Printers and scanning keep their own defaults until a
// test sets them.
StateSnapshot snapshot(LinkState link, ConnectionState connection = ConnectionState::offline,
                       std::optional<std::string> account = {}) {
  StateSnapshot s;
  s.link = link;
  s.connection = connection;
  s.account = std::move(account);
  return s;
}

TEST(Tray, HeaderTexts) {
  struct Case {
    StateSnapshot s;
    std::string expected;
  };
  // The link state is looked at first, so pairing hides an online connection and a known account.
  // When linked, the connection decides, and online without an account name gets the same text as
  // offline.
  const Case cases[] = {
      {snapshot(LinkState::unlinked), "Not linked to Quillforge"},
      {snapshot(LinkState::pairing, ConnectionState::online, "Ada"), "Waiting for you to approve in the browser"},
      {snapshot(LinkState::linked, ConnectionState::online, "Ada"), "Linked as Ada"},
      {snapshot(LinkState::linked, ConnectionState::online), "Can't reach Quillforge, trying again"},
      {snapshot(LinkState::linked, ConnectionState::connecting, "Ada"), "Connecting to Quillforge…"},
      {snapshot(LinkState::linked, ConnectionState::offline, "Ada"), "Can't reach Quillforge, trying again"},
  };
  for (const auto& c : cases) EXPECT_EQ(header_text(c.s), c.expected);
}

// The menu as "id|label|kind|enabled|checked" lines, to compare whole menus.
std::vector<std::string> lines(const MenuModel& m) {
  std::vector<std::string> out;
  for (const auto& e : m) {
    // A separator becomes three dashes and nothing more, so an id, label or flag on one would go
    // unnoticed in these tests.
    if (e.kind == MenuEntry::Kind::separator) {
      out.push_back("---");
      continue;
    }
    out.push_back(e.id + "|" + e.label + (e.kind == MenuEntry::Kind::check ? "|check" : "") +
                  (e.enabled ? "" : "|off") + (e.checked ? "|on" : ""));
  }
  return out;
}

// Whole menus are compared, so the order of items and the places of separators count as much as
// the texts. A new menu item has to be added to each list whose state shows it.
TEST(Tray, MenusByState) {
  using V = std::vector<std::string>;
  const V unlinked{"header|Not linked to Quillforge|off",
                   "---",
                   "link|Link to Quillforge…",
                   "---",
                   "start_at_login|Start at login|check",
                   "show|Show window",
                   "---",
                   "quit|Quit Quillforge Vesk"};
  EXPECT_EQ(lines(tray_menu_model(snapshot(LinkState::unlinked), std::nullopt, false)), unlinked);

  // The update item sits above the login item and doesn't depend on being linked. The ticked login
  // item comes from the last argument.
  const V pairing_with_update{"header|Waiting for you to approve in the browser|off",
                              "---",
                              "link|Link to Quillforge…",
                              "---",
                              "install_update|Install update 0.2.0",
                              "start_at_login|Start at login|check|on",
                              "show|Show window",
                              "---",
                              "quit|Quit Quillforge Vesk"};
  EXPECT_EQ(lines(tray_menu_model(snapshot(LinkState::pairing), "0.2.0", true)), pairing_with_update);

  // With no printers a disabled placeholder fills the section, so two separators never meet.
  const V linked_empty{"header|Linked as Ada|off",
                       "---",
                       "none|No printers yet|off",
                       "---",
                       "open_printers|Open Printers page",
                       "add_printer|Add a printer…",
                       "scan|Look for printers again",
                       "---",
                       "start_at_login|Start at login|check",
                       "show|Show window",
                       "unlink|Unlink this computer",
                       "---",
                       "quit|Quit Quillforge Vesk"};
  // A registrar that can't answer shows the item unchecked.
  EXPECT_EQ(lines(tray_menu_model(snapshot(LinkState::linked, ConnectionState::online, "Ada"), std::nullopt,
                                  std::unexpected("no answer"))),
            linked_empty);

  // Printers keep the snapshot's order, and their ids get a "printer:" prefix, which keeps them
  // apart from the fixed ids. Their rows are disabled, as is the scan item while a scan runs.
  auto busy = snapshot(LinkState::linked, ConnectionState::connecting);
  busy.scanning = true;
  busy.printers = {printer("p1", "Voron", PrinterState::printing, 0.3), printer("p2", "Mini", PrinterState::offline)};
  const V linked_busy{"header|Connecting to Quillforge…|off",
                      "---",
                      "printer:p1|Voron: printing 30%|off",
                      "printer:p2|Mini: can't reach it|off",
                      "---",
                      "open_printers|Open Printers page",
                      "add_printer|Add a printer…",
                      "scan|Look for printers again|off",
                      "---",
                      "install_update|Install update 1.0.0",
                      "start_at_login|Start at login|check|on",
                      "show|Show window",
                      "unlink|Unlink this computer",
                      "---",
                      "quit|Quit Quillforge Vesk"};
  EXPECT_EQ(lines(tray_menu_model(busy, "1.0.0", true)), linked_busy);
}

// Title and tooltip can speak of different printers. The title shows the highest progress among
// the printing ones, the tooltip the first printing one: with 0.3 and 0.8 the title is "80%" and
// the tooltip names the first at 30%.
TEST(Tray, TitleAndTooltip) {
  auto s = snapshot(LinkState::linked);
  EXPECT_EQ(tray_title(s), std::nullopt);
  EXPECT_EQ(tray_tooltip(s), "Quillforge Vesk");

  s.printers = {printer("a", "First", PrinterState::printing, 0.3),
                printer("b", "Second", PrinterState::printing, 0.8)};
  EXPECT_EQ(tray_title(s), "80%");
  EXPECT_EQ(tray_tooltip(s), "First: printing 30%");

  s.printers = {printer("a", "Paused", PrinterState::paused, 0.9)};
  EXPECT_EQ(tray_title(s), std::nullopt);
  EXPECT_EQ(tray_tooltip(s), "Quillforge Vesk");

  // Printing without a known progress gives no title, yet the tooltip still names the printer, so
  // the one can be present without the other.
  s.printers = {printer("a", "NoValue", PrinterState::printing)};
  EXPECT_EQ(tray_title(s), std::nullopt);
  EXPECT_EQ(tray_tooltip(s), "NoValue: printing");

  // A progress that is not a number is passed over when another one is there.
  s.printers = {printer("a", "Nan", PrinterState::printing, std::nan("")),
                printer("b", "Half", PrinterState::printing, 0.5)};
  EXPECT_EQ(tray_title(s), "50%");
  s.printers = {printer("a", "Nan", PrinterState::printing, std::nan(""))};
  EXPECT_EQ(tray_title(s), "0%");
}

// These values are compiled into the program, so a deliberate change, such as a new version
// number, has to be made here as well.
TEST(AppConfiguration, BuiltInValues) {
  auto c = build_app_config();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->product_name, "Quillforge Vesk");
  EXPECT_EQ(c->version, "0.1.2");
  // Only the length is pinned here, as for the update key below: a cut or extended text fails, a
  // replacement of equal length doesn't.
  EXPECT_EQ(c->description.size(), 78u);
  EXPECT_EQ(c->package_name, "quillforge-vesk");
  EXPECT_EQ(c->window.label, "main");
  EXPECT_EQ(c->window.page, "index.html");
  EXPECT_EQ(c->window.width, 440);
  EXPECT_EQ(c->window.height, 640);
  EXPECT_FALSE(c->window.visible);
  EXPECT_FALSE(c->window.resizable);
  EXPECT_EQ(c->schemes, std::vector<std::string>{"quillforge-vesk"});
  EXPECT_EQ(c->update_public_key.size(), 152u);
  EXPECT_EQ(c->command_windows, std::vector<std::string>{"main"});
  // The manifest's path is appended to the service address, which is given without a trailing
  // slash, the form service_url_from leaves it in.
  EXPECT_EQ(updater_settings(*c, "http://127.0.0.1:9").endpoints,
            std::vector<std::string>{"http://127.0.0.1:9/vesk/latest.json"});

  // Valid JSON without the required values is refused just like text that isn't JSON.
  EXPECT_FALSE(parse_app_config("{}"));
  EXPECT_FALSE(parse_app_config("not json"));
}

// A policy without script-src gets a new one that repeats 'self'. Once script-src exists the
// browser no longer falls back to default-src for scripts, so without the repeated 'self' the
// page's own script files would be blocked. An existing script-src is extended instead, with the
// hashes in the given order.
TEST(AppConfiguration, PagePolicyCarriesTheScriptHash) {
  const std::string csp =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
      "connect-src 'none'";
  EXPECT_EQ(page_policy(csp, {"'sha256-abc='"}), csp + "; script-src 'self' 'sha256-abc='");
  EXPECT_EQ(page_policy("default-src 'self'; script-src 'self'", {"'sha256-a='", "'sha256-b='"}),
            "default-src 'self'; script-src 'self' 'sha256-a=' 'sha256-b='");
  // With no hashes the policy stays as it is, and no script-src is added.
  EXPECT_EQ(page_policy(csp, {}), csp);
}

}  // namespace
}  // namespace vesk::desktop
