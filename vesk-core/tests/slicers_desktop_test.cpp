// Slicer detection on a Linux desktop, over a temporary tree laid out as a real one: the user's
// and the system's applications folders with desktop entries as the slicers' packages,
// Flatpak and snap write them, folders on PATH, and the AppImage folders of a home folder.
// Small shell scripts stand in for the programs.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/registry_memory.hpp"
#include "platform_test_util.hpp"
#include "slicers.hpp"

namespace vesk::launcher {
// Readable failures: which kind of target, and what it holds.
inline void PrintTo(const Executable& e, std::ostream* os) { *os << "Executable " << e.path; }
inline void PrintTo(const Flatpak& f, std::ostream* os) { *os << "Flatpak " << f.id; }
inline void PrintTo(const AppBundle& a, std::ostream* os) { *os << "AppBundle " << a.application; }
}  // namespace vesk::launcher

namespace vesk::slicers {
namespace {

namespace fs = std::filesystem;
using api::Slicer;
using launcher::Executable;
using launcher::Flatpak;
using launcher::LaunchTarget;
using testutil::TempDir;

// The search goes on behind the inserted text, so a `to` that contains `from` isn't replaced
// again. `from` must not be empty: an empty text is found at every position and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// A home folder and system folders under one temporary folder; "{root}" in texts stands for it.
struct Desktop {
  // Entries, programs and the environment are all built from this one folder, so a path written
  // into an entry and a path in PATH mean the same tree.
  TempDir dir;

  // `rel` must be relative: joining an absolute path with operator/ would drop the temporary
  // folder and point into the real system.
  std::string at(const std::string& rel) const { return (dir.path() / rel).string(); }
  std::string fill(const std::string& text) const { return replace_all(text, "{root}", dir.path().string()); }

  // A desktop entry: "[Desktop Entry]" and "Type=Application" are added before `keys`.
  void entry(const std::string& rel, const std::string& keys) {
    testutil::write_file(dir.path() / rel, "[Desktop Entry]\nType=Application\n" + fill(keys));
  }
  // For texts that must lack the header or the type, or have another type. "{root}" is still
  // filled in.
  void raw_entry(const std::string& rel, const std::string& text) {
    testutil::write_file(dir.path() / rel, fill(text));
  }
  void program(const std::string& rel) { testutil::write_script(dir.path() / rel, "exit 0\n"); }
  // A file that reads like a script but isn't made runnable, for the cases where the right name
  // alone must not be enough.
  void plain_file(const std::string& rel) { testutil::write_file(dir.path() / rel, "#!/bin/sh\n"); }

  // Flatpak's and snap's export folders are in XDG_DATA_DIRS, as their packages put them.
  platform::EnvGet env() const {
    // XDG_DATA_HOME is left unset, so the user's folder comes from HOME as home/.local/share. PATH
    // lists bin before usr/bin, which the PATH cases below rely on.
    return platform::env_from({
        {"HOME", at("home")},
        {"XDG_DATA_DIRS", at("usr/share") + ":" + at("flatpak/exports/share") + ":" + at("snapd/desktop")},
        {"PATH", at("bin") + ":" + at("usr/bin")},
    });
  }
};

// Both prefixes are relative to the tree and end in a slash, so a case can append a file name
// directly.
constexpr const char* kUserApps = "home/.local/share/applications/";
constexpr const char* kSystemApps = "usr/share/applications/";

// Fixes the order of the sources: desktop entries, then PATH, then AppImages. A case for a later
// source leaves the earlier ones empty or unusable, and a case about priority fills two sources
// and expects the earlier one.
TEST(FindSlicerOnLinux, DesktopEntriesThenPathThenAppImages) {
  struct Case {
    const char* what;
    Slicer slicer;
    std::function<void(Desktop&)> setup;
    // nullopt means that nothing may be found, so such a case must not leave a usable program on
    // PATH or among the AppImages either.
    std::optional<LaunchTarget> want;  // "{root}" in an Executable path stands for the tree
  };
  // The lambdas in the table capture these by reference, so they have to live until the loop below
  // has run the setups.
  const std::string user = kUserApps, sys = kSystemApps;
  const Case cases[] = {
      {"native package entry, program on PATH; other entries passed over", Slicer::prusaslicer,
       [&](Desktop& d) {
         d.entry(sys + "PrusaGcodeviewer.desktop", "Name=Prusa GCode viewer\nExec=prusa-slicer --gcodeviewer %F\n");
         // Exec has a bare name, so it is looked up on PATH: bin has no such file, usr/bin does,
         // and the answer is the full path found there.
         d.entry(sys + "PrusaSlicer.desktop", "Name=PrusaSlicer\nName[de]=PrusaSlicer\nExec=prusa-slicer %F\n");
         d.program("usr/bin/prusa-slicer");
       },
       Executable{"{root}/usr/bin/prusa-slicer"}},
      {"Flatpak export", Slicer::prusaslicer,
       [&](Desktop& d) {
         // The answer is the application id and not the flatpak program with its arguments,
         // because a launch puts together its own "flatpak run" command from the id.
         d.entry("flatpak/exports/share/applications/com.prusa3d.PrusaSlicer.desktop",
                 "Name=PrusaSlicer\nExec={root}/usr/bin/flatpak run --branch=stable --arch=x86_64 "
                 "--command=entrypoint --file-forwarding com.prusa3d.PrusaSlicer @@ %F "
                 "@@\nX-Flatpak=com.prusa3d.PrusaSlicer\n");
         d.program("usr/bin/flatpak");
       },
       Flatpak{"com.prusa3d.PrusaSlicer"}},
      {"Flatpak entry without flatpak, or without an application id", Slicer::orcaslicer,
       [&](Desktop& d) {
         // flatpak does exist in bin on PATH, but this entry names another absolute path that is
         // missing, and that path isn't replaced by the one on PATH.
         d.entry("flatpak/exports/share/applications/a.desktop",
                 "Name=OrcaSlicer\nExec={root}/opt/gone/flatpak run io.github.softfever.OrcaSlicer\n");
         // Here flatpak is found on PATH, but only an option follows "run", so there is no id to
         // launch.
         d.entry("flatpak/exports/share/applications/b.desktop", "Name=OrcaSlicer\nExec=flatpak run --branch=stable\n");
         d.program("bin/flatpak");
       },
       std::nullopt},
      {"snap export through its env wrapper", Slicer::orcaslicer,
       [&](Desktop& d) {
         // The program is the first word after "env" and its NAME=value settings. Taking the first
         // word of Exec would give env itself.
         d.entry("snapd/desktop/applications/orcaslicer_orcaslicer.desktop",
                 "Name=OrcaSlicer\nExec=env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/"
                 "orcaslicer_orcaslicer.desktop {root}/snap/bin/orcaslicer %U\n");
         d.program("snap/bin/orcaslicer");
       },
       Executable{"{root}/snap/bin/orcaslicer"}},
      {"quoted program with a space and an escaped dollar", Slicer::bambu_studio,
       [&](Desktop& d) {
         // Two levels of escaping are undone. The literal writes two backslashes and $v1 into the
         // file; the key file's rule for strings makes that one backslash and $v1, and the rule
         // for quoted Exec arguments leaves $v1. Undoing one level only would name a folder that
         // doesn't exist.
         d.entry(user + "bambu.desktop",
                 "Name=BambuStudio\nExec=\"{root}/opt/Bambu Studio/\\\\$v1/bambu-studio\" %F\n");
         d.program("opt/Bambu Studio/$v1/bambu-studio");
       },
       Executable{"{root}/opt/Bambu Studio/$v1/bambu-studio"}},
      {"TryExec names the program", Slicer::cura,
       [&](Desktop& d) {
         // Both programs exist, so the expected path shows that TryExec is preferred to the
         // program in Exec.
         d.entry(sys + "cura.desktop",
                 "Name=UltiMaker Cura\nTryExec={root}/opt/cura/UltiMaker-Cura\nExec={root}/opt/cura/AppRun %F\n");
         d.program("opt/cura/UltiMaker-Cura");
         d.program("opt/cura/AppRun");
       },
       Executable{"{root}/opt/cura/UltiMaker-Cura"}},
      {"a TryExec that doesn't exist drops the entry", Slicer::cura,
       [&](Desktop& d) {
         // The program in Exec does exist, so it is the missing TryExec alone that rules the entry
         // out.
         d.entry(sys + "cura.desktop",
                 "Name=Ultimaker Cura\nTryExec={root}/opt/gone/cura\nExec={root}/opt/cura/cura %F\n");
         d.program("opt/cura/cura");
       },
       std::nullopt},
      {"a Hidden entry of the user removes the system's entry of the same id", Slicer::prusaslicer,
       [&](Desktop& d) {
         // An entry's id is its path below the applications folder with "/" turned into "-", so
         // prusa3d/PrusaSlicer.desktop has the id prusa3d-PrusaSlicer.desktop. This file has
         // neither Name nor Type and must still hide the system's entry, so ids have to be noted
         // before an entry is judged on its other keys.
         d.raw_entry(user + "prusa3d-PrusaSlicer.desktop", "[Desktop Entry]\nHidden=true\n");
         d.entry(sys + "prusa3d/PrusaSlicer.desktop", "Name=PrusaSlicer\nExec={root}/opt/prusa/prusa-slicer\n");
         d.program("opt/prusa/prusa-slicer");
       },
       std::nullopt},
      {"Hidden and NoDisplay entries skipped, another id still counts", Slicer::orcaslicer,
       [&](Desktop& d) {
         // The program of a and b exists, so only their Hidden and NoDisplay keys can rule them
         // out. The three ids differ, so neither hides c.
         d.entry(user + "a.desktop", "Name=OrcaSlicer\nHidden=true\nExec={root}/opt/orca/orca-slicer\n");
         d.entry(user + "b.desktop", "Name=OrcaSlicer\nNoDisplay=true\nExec={root}/opt/orca/orca-slicer\n");
         d.entry(sys + "c.desktop", "Name=OrcaSlicer\nExec={root}/opt/orca2/orca-slicer %U\n");
         d.program("opt/orca/orca-slicer");
         d.program("opt/orca2/orca-slicer");
       },
       Executable{"{root}/opt/orca2/orca-slicer"}},
      {"broken Exec, no Exec, not an application, not a key file: skipped", Slicer::orcaslicer,
       [&](Desktop& d) {
         // The opening quote is not closed, so the end of the program can't be told.
         d.entry(user + "a.desktop", "Name=OrcaSlicer\nExec=\"{root}/opt/orca/orca-slicer %U\n");
         d.entry(user + "b.desktop", "Name=OrcaSlicer\n");
         d.entry(user + "c.desktop", "Name=OrcaSlicer\nExec=\n");
         d.raw_entry(user + "d.desktop",
                     "[Desktop Entry]\nType=Link\nName=OrcaSlicer\nExec={root}/opt/orca/orca-slicer\n");
         // Without a "[Desktop Entry]" line the keys belong to no group.
         d.raw_entry(user + "e.desktop", "Name=OrcaSlicer\nExec={root}/opt/orca/orca-slicer\n");
         // After env and its setting no word is left to be the program.
         d.entry(user + "f.desktop", "Name=OrcaSlicer\nExec=env A=1\n");
         // The good entry sorts last, so a search that ended at one of the broken ones would come
         // back empty.
         d.entry(user + "z.desktop", "Name=OrcaSlicer\nExec={root}/opt/orca/orca-slicer %U\n");
         d.program("opt/orca/orca-slicer");
       },
       Executable{"{root}/opt/orca/orca-slicer"}},
      {"programs missing, relative, not executable or folders: skipped", Slicer::orcaslicer,
       [&](Desktop& d) {
         d.entry(sys + "a.desktop", "Name=OrcaSlicer\nExec={root}/opt/gone/orca-slicer\n");
         // The file exists in the tree, but a path with a slash that isn't absolute depends on the
         // working folder and is not accepted.
         d.entry(sys + "b.desktop", "Name=OrcaSlicer\nExec=opt/orca/orca-slicer\n");
         d.entry(sys + "c.desktop", "Name=OrcaSlicer\nExec={root}/opt/plain/orca-slicer\n");
         // A folder usually has its execute bits set, so checking the permission alone would take
         // it for a program.
         d.entry(sys + "d.desktop", "Name=OrcaSlicer\nExec={root}/opt\n");
         d.entry(sys + "e.desktop", "Name=OrcaSlicer\nExec=orca\n");
         d.program("opt/orca/orca-slicer");
         d.plain_file("opt/plain/orca-slicer");
       },
       std::nullopt},
      {"the untranslated Name is matched by its key, longer names too", Slicer::cura,
       [&](Desktop& d) {
         // The plain Name is "Slicer"; the translated one would match but isn't looked at.
         d.entry(user + "a.desktop", "Name=Slicer\nName[en_GB]=UltiMaker Cura\nExec={root}/opt/a/cura\n");
         // Reduced to lower-case letters and digits the name is "ultimakercura413beta", which
         // begins with the key of "UltiMaker Cura", "ultimakercura".
         d.entry(user + "b.desktop", "Name=Ultimaker-Cura 4.13 (beta)\nExec={root}/opt/b/cura\n");
         d.program("opt/a/cura");
         d.program("opt/b/cura");
       },
       Executable{"{root}/opt/b/cura"}},
      {"the user's folder before the system's; an entry before PATH", Slicer::prusaslicer,
       [&](Desktop& d) {
         // By file name a sorts before z, so the expected z shows that the order of the folders
         // comes before the order of the names in them.
         d.entry(sys + "a.desktop", "Name=PrusaSlicer\nExec={root}/opt/system/prusa-slicer\n");
         d.entry(user + "z.desktop", "Name=PrusaSlicer\nExec={root}/opt/user/prusa-slicer\n");
         d.program("opt/system/prusa-slicer");
         d.program("opt/user/prusa-slicer");
         d.program("bin/prusa-slicer");
       },
       Executable{"{root}/opt/user/prusa-slicer"}},
      {"PATH: the names in order, each over every folder", Slicer::cura,
       [&](Desktop& d) {
         // bin is first on PATH and has UltiMaker-Cura, yet cura from usr/bin wins: one name is
         // tried in all the folders before the next name is tried.
         d.program("bin/UltiMaker-Cura");
         d.program("usr/bin/cura");
       },
       Executable{"{root}/usr/bin/cura"}},
      {"PATH: folders and files that can't be run don't count", Slicer::cura,
       [&](Desktop& d) {
         // Neither the folder nor the file without execute permission ends the search, which goes
         // on to the next name, UltiMaker-Cura.
         fs::create_directories(d.dir / "bin/cura");
         d.plain_file("usr/bin/cura");
         d.program("usr/bin/UltiMaker-Cura");
       },
       Executable{"{root}/usr/bin/UltiMaker-Cura"}},
      {"PATH before AppImages", Slicer::bambu_studio,
       [&](Desktop& d) {
         d.program("usr/bin/bambu-studio");
         d.program("home/Applications/Bambu_Studio_linux_ubuntu_v01.09.AppImage");
       },
       Executable{"{root}/usr/bin/bambu-studio"}},
      {"an AppImage in ~/Applications", Slicer::bambu_studio,
       [&](Desktop& d) { d.program("home/Applications/Bambu_Studio_linux_ubuntu_v01.09.AppImage"); },
       Executable{"{root}/home/Applications/Bambu_Studio_linux_ubuntu_v01.09.AppImage"}},
      {"AppImages: executable, named for the slicer, then ~/.local/bin", Slicer::orcaslicer,
       [&](Desktop& d) {
         // The first three fail for one reason each: not executable, a name that doesn't begin
         // with the slicer's, and another extension. The last one also shows that the extension
         // may be in lower case.
         d.plain_file("home/Applications/OrcaSlicer_Linux_V2.1.1.AppImage");
         d.program("home/Applications/My-OrcaSlicer.AppImage");
         d.program("home/Applications/OrcaSlicer-notes.sh");
         d.program("home/.local/bin/OrcaSlicer_Linux_V2.2.0.appimage");
       },
       Executable{"{root}/home/.local/bin/OrcaSlicer_Linux_V2.2.0.appimage"}},
      {"AppImages in name order", Slicer::cura,
       [&](Desktop& d) {
         // The later version is created first, so the expected 5.7.1 comes from sorting the names.
         // The smallest name wins, not the newest version.
         d.program("home/Applications/UltiMaker-Cura-5.8.0-linux-X64.AppImage");
         d.program("home/Applications/UltiMaker-Cura-5.7.1-linux-X64.AppImage");
       },
       Executable{"{root}/home/Applications/UltiMaker-Cura-5.7.1-linux-X64.AppImage"}},
      {"nothing installed", Slicer::prusaslicer, [](Desktop&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new tree for each case, so nothing an earlier setup wrote can be found by a later one.
    Desktop d;
    c.setup(d);
    auto found = find_slicer(c.slicer, platform::MemoryRegistry{}, d.env());
    std::optional<LaunchTarget> want = c.want;
    if (want) {
      // The temporary folder isn't known when the table is written, so "{root}" is filled in here,
      // in a copy since the table is const. A Flatpak id holds no path and stays as it is.
      if (auto* exe = std::get_if<Executable>(&*want)) exe->path = d.fill(exe->path.string());
    }
    EXPECT_EQ(found, want) << c.what;
  }
}

// The same registry and environment go through both searches, so the first result proves that the
// scene is good and the second that the Linux search passes it by.
TEST(FindSlicerOnLinux, RegistryIsNotLookedAt) {
  TempDir dir;
  testutil::write_script(dir / "Orca/orca-slicer.exe", "exit 0\n");
  platform::MemoryRegistry reg;
  const std::u16string key = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\orca";
  reg.add_key(platform::RegistryRoot::current_user, key);
  reg.set_text(platform::RegistryRoot::current_user, key, u"DisplayName", "OrcaSlicer");
  reg.set_text(platform::RegistryRoot::current_user, key, u"InstallLocation", (dir / "Orca").string());
  // Setting XDG_DATA_DIRS keeps the search out of the default /usr/share, where a slicer installed
  // on the machine running the test would be found.
  const auto env = platform::env_from({{"XDG_DATA_DIRS", (dir / "share").string()}});
  EXPECT_TRUE(find_windows_slicer(Slicer::orcaslicer, reg, env));
  EXPECT_FALSE(find_slicer(Slicer::orcaslicer, reg, env));
}

TEST(ApplicationsFolders, DataHomeThenDataDirsWithDefaults) {
  using Paths = std::vector<fs::path>;
  // A trailing slash makes no difference: "/b/" gives /b/applications. A relative XDG_DATA_HOME
  // falls back to HOME, and a relative HOME gives no user folder at all, leaving the system's. In
  // ":b::/a" the empty pieces and "b" drop out and "/a" remains, so the defaults are not used.
  const std::pair<platform::Environment, Paths> cases[] = {
      {{{"HOME", "/h"}}, {"/h/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}},
      {{{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}, {"XDG_DATA_DIRS", "/a:/b/"}},
       {"/d/applications", "/a/applications", "/b/applications"}},
      // Relative folders are not valid there and are left out; an empty list means the default.
      {{{"XDG_DATA_HOME", "d"}, {"HOME", "/h"}, {"XDG_DATA_DIRS", ":b::/a"}},
       {"/h/.local/share/applications", "/a/applications"}},
      {{{"HOME", "h"}, {"XDG_DATA_DIRS", ""}}, {"/usr/local/share/applications", "/usr/share/applications"}},
      {{}, {"/usr/local/share/applications", "/usr/share/applications"}},
  };
  for (const auto& [env, want] : cases) {
    EXPECT_EQ(applications_folders(platform::env_from(env)), want) << testing::PrintToString(env);
  }
}

}  // namespace
}  // namespace vesk::slicers
