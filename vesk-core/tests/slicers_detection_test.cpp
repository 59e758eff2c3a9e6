/*
 * Checks how a slicer installed on Windows is found, with an in-memory registry and real files in
 * a temporary folder. The first tests pin the helpers: the key that names are compared by, the
 * program path taken out of an icon or command text, and the table of names and executables. The
 * scene tests then run the whole search, which goes through the current user's uninstall entries,
 * the machine's, and last the program folders named by environment variables. Registry text alone
 * never makes a hit in these cases, because the executable must also exist as a file.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/registry_memory.hpp"
#include "platform_test_util.hpp"
#include "slicers.hpp"

namespace vesk::slicers {
namespace {

namespace fs = std::filesystem;
using api::Slicer;
using platform::MemoryRegistry;
using platform::RegistryRoot;
using testutil::TempDir;

constexpr std::u16string_view kUninstall = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// On 64-bit Windows, 32-bit programs register their uninstall entries here, so the machine has a
// second root to search.
constexpr std::u16string_view kWow = u"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Everything but ASCII letters and digits is dropped, not replaced, so "Prusa Slicer" and
// "PrusaSlicer" give the same key. The accented letters in the fourth case vanish instead of
// turning into e or i, and text of punctuation alone gives an empty key.
TEST(MatchKey, KeepsAsciiLettersAndDigitsLowerCased) {
  const std::pair<const char*, const char*> cases[] = {
      {"UltiMaker Cura 5.7.1", "ultimakercura571"},
      {"Prusa3D\\PrusaSlicer", "prusa3dprusaslicer"},
      {"Bambu Studio (Beta)", "bambustudiobeta"},
      {"Orca\u00e9Slicer\u2122 \u0130", "orcaslicer"},
      {" -_.,;:!", ""},
  };
  for (auto [text, want] : cases) EXPECT_EQ(match_key(text), want) << text;
}

// Quoted text yields what stands between the quotes and needs the closing one. Unquoted text is
// cut right after the first ".exe" in any letter case, so "C:\first.exe\second.exe" gives
// "C:\first.exe", and an icon index or arguments behind it fall away. Without a path ending that
// way there is no result.
TEST(ResolveExePath, QuotedIconAndCommandLineForms) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"C:\\Apps\\Orca\\orca-slicer.exe,0", "C:\\Apps\\Orca\\orca-slicer.exe"},
      {"\"C:\\Program Files\\Bambu Studio\\bambu-studio.exe\" \"%1\"",
       "C:\\Program Files\\Bambu Studio\\bambu-studio.exe"},
      {"  \"C:\\a b\\x.exe\",0  ", "C:\\a b\\x.exe"},
      {"\"\"", std::nullopt},
      {"\"C:\\no closing quote.exe", std::nullopt},
      {"C:\\tools\\slicer.EXE --open", "C:\\tools\\slicer.EXE"},
      {"C:\\tools\\readme.txt", std::nullopt},
      {"C:\\first.exe\\second.exe", "C:\\first.exe"},
      {"\t C:\\Apps\\a.Exe \u00a0", "C:\\Apps\\a.Exe"},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(resolve_exe_path(text), want) << "[" << text << "]";
}

TEST(SlicerTable, NamesAndExecutablesInOrder) {
  EXPECT_EQ(display_name(Slicer::bambu_studio), "Bambu Studio");
  EXPECT_EQ(display_name(Slicer::orcaslicer), "OrcaSlicer");
  EXPECT_EQ(display_name(Slicer::prusaslicer), "PrusaSlicer");
  EXPECT_EQ(display_name(Slicer::cura), "UltiMaker Cura");
  const auto& cura = slicer_info(Slicer::cura);
  ASSERT_EQ(cura.names.size(), 2u);
  // The two Cura names differ in the case of one letter. They share one match key, so the second
  // spelling matters where letter case counts, as in the program folder listing.
  EXPECT_EQ(cura.names[1], "Ultimaker Cura");
  ASSERT_EQ(cura.executables.size(), 2u);
  EXPECT_EQ(cura.executables[0], "UltiMaker-Cura.exe");
  const auto& prusa = slicer_info(Slicer::prusaslicer);
  ASSERT_EQ(prusa.names.size(), 2u);
  // The backslash makes this name a path of two folders, which the "a name spanning two folders"
  // case relies on.
  EXPECT_EQ(prusa.names[1], "Prusa3D\\PrusaSlicer");
}

// One detection scene: an in-memory registry and program folders under a temporary folder.
struct Scene {
  TempDir dir;
  MemoryRegistry reg;
  // Counts the entries made under all roots together, so no two entries of a scene share a key
  // name.
  int next = 0;

  std::string at(const std::string& rel) const { return (dir.path() / rel).string(); }
  // Two bytes are enough, since the search is tested on paths and nothing here is started.
  void file(const std::string& rel) { testutil::write_file(dir.path() / rel, "MZ"); }
  void folder(const std::string& rel) { fs::create_directories(dir.path() / rel); }

  // An uninstall entry; empty texts are left out.
  std::u16string entry(RegistryRoot root, std::u16string_view hive, const std::string& display,
                       const std::string& location = "", const std::string& icon = "") {
    // The first entry ends in {entry-a}, the next in {entry-b}, so order of creation and
    // alphabetical order agree. The cast is needed because adding an int to a char16_t gives an
    // int, which can't be appended to the string.
    std::u16string key = std::u16string(hive) + u"\\{entry-" + static_cast<char16_t>(u'a' + next++) + u"}";
    reg.add_key(root, key);
    if (!display.empty()) reg.set_text(root, key, u"DisplayName", display);
    if (!location.empty()) reg.set_text(root, key, u"InstallLocation", location);
    if (!icon.empty()) reg.set_text(root, key, u"DisplayIcon", icon);
    return key;
  }
  std::u16string user(const std::string& display, const std::string& location = "", const std::string& icon = "") {
    return entry(RegistryRoot::current_user, kUninstall, display, location, icon);
  }
  std::u16string machine(const std::string& display, const std::string& location = "", const std::string& icon = "") {
    return entry(RegistryRoot::local_machine, kUninstall, display, location, icon);
  }

  // The three folders needn't exist: a case that writes nothing below pf, pf86 or local leaves
  // that variable pointing at a missing folder.
  platform::EnvGet env() const {
    return platform::env_from(
        {{"ProgramFiles", at("pf")}, {"ProgramFiles(x86)", at("pf86")}, {"LOCALAPPDATA", at("local")}});
  }
};

// Each case fills a scene of its own, and most set up a decoy that a wrong order or a looser check
// would return.
TEST(FindWindowsSlicer, UninstallEntriesThenProgramFolders) {
  struct Case {
    const char* what;
    Slicer slicer;
    std::function<void(Scene&)> setup;
    // No value means that the search must find nothing.
    std::optional<std::string> want;  // relative to the scene folder
  };
  const Case cases[] = {
      {"beta display name", Slicer::bambu_studio,
       [](Scene& s) {
         s.file("apps/bs/bambu-studio.exe");
         // The key "bambustudiobeta" begins with "bambustudio", so the extra word at the end
         // doesn't prevent a match.
         s.user("Bambu Studio (Beta)", s.at("apps/bs"));
       },
       "apps/bs/bambu-studio.exe"},
      {"versioned name with a space", Slicer::prusaslicer,
       [](Scene& s) {
         s.file("apps/ps/prusa-slicer.exe");
         s.user("Prusa Slicer 2.8", s.at("apps/ps"));
       },
       "apps/ps/prusa-slicer.exe"},
      {"second name and second executable", Slicer::cura,
       [](Scene& s) {
         // The table's first executable is spelled UltiMaker-Cura.exe, so where file names are
         // case-sensitive this file is found through the second one.
         s.file("apps/cura/Ultimaker-Cura.exe");
         s.machine("Ultimaker Cura 4.13", s.at("apps/cura"));
       },
       "apps/cura/Ultimaker-Cura.exe"},
      {"other programs don't match", Slicer::orcaslicer,
       [](Scene& s) {
         s.file("apps/o/orca-slicer.exe");
         // The folder holds the right executable in all three entries, so the names alone must
         // rule them out: "orca" is shorter than "orcaslicer", and the last entry has no
         // DisplayName at all.
         s.user("Orca", s.at("apps/o"));
         s.user("Bambu Studio", s.at("apps/o"));
         s.user("", s.at("apps/o"));
       },
       std::nullopt},
      {"every current-user entry before the machine's", Slicer::orcaslicer,
       [](Scene& s) {
         s.file("hklm/orca-slicer.exe");
         s.file("hkcu/orca-slicer.exe");
         // The machine's entry is created first, so a search in order of creation would return
         // hklm. The user's entries must all be tried before it, past an unrelated name, a match
         // whose folder is missing and an entry without a location.
         s.machine("OrcaSlicer", s.at("hklm"));
         s.user("Some Tool", s.at("hkcu"));
         s.user("OrcaSlicer", s.at("gone"));
         s.user("Another Tool");
         s.user("OrcaSlicer 2.1", s.at("hkcu"));
       },
       "hkcu/orca-slicer.exe"},
      {"machine entry when the user's has no files", Slicer::orcaslicer,
       [](Scene& s) {
         s.file("hklm/orca-slicer.exe");
         s.user("OrcaSlicer", s.at("gone"));
         s.machine("OrcaSlicer", s.at("hklm"));
       },
       "hklm/orca-slicer.exe"},
      {"32-bit uninstall root last", Slicer::orcaslicer,
       [](Scene& s) {
         s.file("wow/orca-slicer.exe");
         // Gives the first machine root an entry that doesn't match, so the search has to go on to
         // the next root.
         s.machine("Something Else");
         s.entry(RegistryRoot::local_machine, kWow, "OrcaSlicer", s.at("wow"));
       },
       "wow/orca-slicer.exe"},
      {"quoted and padded install location", Slicer::orcaslicer,
       [](Scene& s) {
         s.file("Program Files/OrcaSlicer/orca-slicer.exe");
         // The value has two quotes in front and one behind, with blanks around them. All of these
         // must go, while the space inside "Program Files" stays.
         s.user("OrcaSlicer", "  \"\"" + s.at("Program Files/OrcaSlicer") + "\"\t");
       },
       "Program Files/OrcaSlicer/orca-slicer.exe"},
      {"icon with an index when there is no location", Slicer::bambu_studio,
       [](Scene& s) {
         s.file("Bambu Studio/bambu-studio.exe");
         s.user("Bambu Studio", "", s.at("Bambu Studio/bambu-studio.exe") + ",0");
       },
       "Bambu Studio/bambu-studio.exe"},
      {"quoted icon, executable name in other letter case", Slicer::bambu_studio,
       [](Scene& s) {
         // The result keeps the letter case of the registry text, while the file name is compared
         // with the table's "bambu-studio.exe" without regard to case.
         s.file("bs/Bambu-Studio.EXE");
         s.user("Bambu Studio", "", "\"" + s.at("bs/Bambu-Studio.EXE") + "\",0");
       },
       "bs/Bambu-Studio.EXE"},
      {"icon after a location without the files", Slicer::bambu_studio,
       [](Scene& s) {
         s.file("real/bambu-studio.exe");
         // The folder "empty" is never created, so the location yields nothing and the same
         // entry's icon is tried next.
         s.user("Bambu Studio", s.at("empty"), s.at("real/bambu-studio.exe"));
       },
       "real/bambu-studio.exe"},
      {"empty location is no folder", Slicer::bambu_studio,
       [](Scene& s) {
         s.file("real/bambu-studio.exe");
         // Nothing remains once blanks and quotes are removed. Joining an executable name to an
         // empty folder would give a relative path, looked up in the working directory.
         s.user("Bambu Studio", " \"\" ", s.at("real/bambu-studio.exe"));
       },
       "real/bambu-studio.exe"},
      {"icon file and uninstaller are ignored", Slicer::bambu_studio,
       [](Scene& s) {
         s.file("bs/bambu-studio.exe");
         s.file("bs/uninstall.exe");
         s.file("bs/studio.ico");
         // The icon's folder isn't searched: bambu-studio.exe lies beside both files and still
         // isn't returned. The first icon is no .exe, and the second is an existing .exe whose
         // name isn't the slicer's.
         s.user("Bambu Studio", "", s.at("bs/studio.ico"));
         s.user("Bambu Studio", "", s.at("bs/uninstall.exe") + ",0");
       },
       std::nullopt},
      {"a folder named like the executable is no file", Slicer::orcaslicer,
       [](Scene& s) {
         // Location and icon both lead to this folder, so a check for mere existence would accept
         // it.
         s.folder("o/orca-slicer.exe");
         s.user("OrcaSlicer", s.at("o"), s.at("o/orca-slicer.exe"));
       },
       std::nullopt},
      {"entry without files doesn't end the search", Slicer::prusaslicer,
       [](Scene& s) {
         s.file("pf/PrusaSlicer/prusa-slicer.exe");
         s.user("PrusaSlicer", s.at("deleted"), s.at("deleted/prusa-slicer.exe"));
       },
       "pf/PrusaSlicer/prusa-slicer.exe"},
      {"enumeration stops at the first failure", Slicer::orcaslicer,
       [](Scene& s) {
         s.file("hkcu/orca-slicer.exe");
         s.file("hklm/orca-slicer.exe");
         s.user("Unrelated");
         s.user("Unreadable");
         s.user("OrcaSlicer", s.at("hkcu"));
         // The matching user entry is the third one, behind the failure, so it is never reached.
         // The failure ends this root alone, and the machine's root is still searched.
         s.reg.fail_enumeration_at(RegistryRoot::current_user, kUninstall, 1);
         s.machine("OrcaSlicer", s.at("hklm"));
       },
       "hklm/orca-slicer.exe"},
      {"an entry that can't be opened is skipped", Slicer::orcaslicer,
       [](Scene& s) {
         s.file("a/orca-slicer.exe");
         s.file("b/orca-slicer.exe");
         // The inner call creates the entry first and returns its key, which is then closed to
         // reading. Unlike a failed enumeration, this costs one entry and the next is still read.
         s.reg.deny_open(RegistryRoot::current_user, s.user("OrcaSlicer", s.at("a")));
         s.user("OrcaSlicer", s.at("b"));
       },
       "b/orca-slicer.exe"},
      {"a name with a bad unit can't be opened; the next entry counts", Slicer::orcaslicer,
       [](Scene& s) {
         s.file("b/orca-slicer.exe");
         // D800 is half of a surrogate pair, so the name is not valid UTF-16. The escape ends
         // before the n, which is no hexadecimal digit.
         s.reg.add_raw_subkey(RegistryRoot::current_user, kUninstall, u"bad\xD800name");
         s.user("OrcaSlicer", s.at("b"));
       },
       "b/orca-slicer.exe"},
      {"non-text values are absent; trailing NULs are dropped", Slicer::orcaslicer,
       [](Scene& s) {
         s.file("nul/orca-slicer.exe");
         s.file("dword/orca-slicer.exe");
         auto k1 = s.user("");
         // Type 4 is a DWORD in the Windows registry. The entry thus has a DisplayName that isn't
         // text and counts as unnamed, although its folder holds the executable.
         s.reg.set_value(RegistryRoot::current_user, k1, u"DisplayName", {4, {1, 0, 0, 0}});
         s.reg.set_text(RegistryRoot::current_user, k1, u"InstallLocation", s.at("dword"));
         auto k2 = s.user("OrcaSlicer");
         // The length argument is needed: without it the string would end at the first NUL and
         // nothing would be appended. The value is also stored as expandable text, which must be
         // read like plain text.
         s.reg.set_text(RegistryRoot::current_user, k2, u"InstallLocation", s.at("nul") + std::string("\0\0", 2),
                        platform::RegistryType::expand_sz);
       },
       "nul/orca-slicer.exe"},
      {"program folder listing: name and a space", Slicer::cura,
       [](Scene& s) { s.file("pf/UltiMaker Cura 5.7.1/UltiMaker-Cura.exe"); },
       "pf/UltiMaker Cura 5.7.1/UltiMaker-Cura.exe"},
      {"program folder listing is case-sensitive", Slicer::cura,
       [](Scene& s) {
         // The first folder has the name in the wrong letter case, and the second lacks the space
         // that must follow the name.
         s.file("pf/ultimaker cura 5.7.1/UltiMaker-Cura.exe");
         s.file("pf/UltiMaker Cura5.7/UltiMaker-Cura.exe");
       },
       std::nullopt},
      {"a name spanning two folders", Slicer::prusaslicer,
       [](Scene& s) { s.file("pf86/Prusa3D/PrusaSlicer/prusa-slicer.exe"); },
       "pf86/Prusa3D/PrusaSlicer/prusa-slicer.exe"},
      {"local programs folder", Slicer::orcaslicer,
       [](Scene& s) { s.file("local/Programs/OrcaSlicer/orca-slicer.exe"); },
       "local/Programs/OrcaSlicer/orca-slicer.exe"},
      {"first program folder's listing before the second's direct path", Slicer::orcaslicer,
       [](Scene& s) {
         // Each program folder is finished, direct path and listing, before the next one is looked
         // at.
         s.file("pf/OrcaSlicer 2.0/orca-slicer.exe");
         s.file("pf86/OrcaSlicer/orca-slicer.exe");
       },
       "pf/OrcaSlicer 2.0/orca-slicer.exe"},
      {"direct path before the listing in one folder", Slicer::orcaslicer,
       [](Scene& s) {
         s.file("pf/OrcaSlicer 1.0/orca-slicer.exe");
         s.file("pf/OrcaSlicer/orca-slicer.exe");
       },
       "pf/OrcaSlicer/orca-slicer.exe"},
      {"uninstall entry before the program folders", Slicer::orcaslicer,
       [](Scene& s) {
         s.file("pf/OrcaSlicer/orca-slicer.exe");
         s.file("apps/orca/orca-slicer.exe");
         s.machine("OrcaSlicer", s.at("apps/orca"));
       },
       "apps/orca/orca-slicer.exe"},
      {"nothing installed", Slicer::bambu_studio, [](Scene&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new scene for each case keeps entries, counter and files from leaking into the next one.
    Scene s;
    c.setup(s);
    auto found = find_windows_slicer(c.slicer, s.reg, s.env());
    if (!c.want) {
      EXPECT_FALSE(found) << c.what;
      continue;
    }
    // A fatal check, because the lines below dereference the result.
    ASSERT_TRUE(found) << c.what;
    // Has to come before std::get, which throws when the target is of another kind.
    ASSERT_TRUE(std::holds_alternative<launcher::Executable>(*found)) << c.what;
    EXPECT_EQ(std::get<launcher::Executable>(*found).path, s.dir.path() / *c.want) << c.what;
  }
}

TEST(FindInProgramFolders, UnsetVariablesAndUnreadableFolders) {
  TempDir dir;
  testutil::write_file(dir / "x86/Bambu Connect/Bambu Connect.exe", "MZ");
  const std::string_view names[] = {"Bambu Connect", "BambuConnect"};
  const std::string_view exes[] = {"Bambu Connect.exe"};

  // Only the variables that are set name folders; a missing folder is skipped.
  EXPECT_FALSE(find_in_program_folders(names, exes, platform::env_from({})));
  // The variable is set here but names a folder that doesn't exist, which must give no result
  // rather than an error.
  EXPECT_FALSE(find_in_program_folders(names, exes,
                                       platform::env_from({{"ProgramFiles", (dir / "x86").string() + "-missing"}})));
  // The first folder is missing and the second holds the program, so one bad variable must not end
  // the search.
  auto found = find_in_program_folders(names, exes,
                                       platform::env_from({{"ProgramFiles", (dir / "missing").string()},
                                                           {"ProgramFiles(x86)", (dir / "x86").string()}}));
  EXPECT_EQ(found, dir / "x86/Bambu Connect/Bambu Connect.exe");
}

TEST(FindWindowsSlicer, NothingOnThisMachinesRegistry) {
  TempDir dir;
  // This reads the real registry, so it holds on machines where Cura isn't registered. The one
  // program folder given is empty.
  EXPECT_FALSE(find_windows_slicer(Slicer::cura, *platform::system_registry(),
                                   platform::env_from({{"ProgramFiles", dir.path().string()}})));
}

}  // namespace
}  // namespace vesk::slicers
