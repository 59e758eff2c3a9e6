/*
 * Checks how a job file is handed to a slicer: which command is built for each kind of target,
 * which environment the child gets, and where the file is copied for a slicer installed as a snap.
 * The first tests compare values and start nothing. The Launches fixture then starts real
 * processes, with recording scripts in place of the programs, and compares the arguments,
 * descriptors and environment that they write down. It changes the PATH of the whole process in
 * SetUp and restores it in TearDown, where it also waits for background tasks to end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "launcher.hpp"
#include "platform_test_util.hpp"
#include "rt/task.hpp"

namespace vesk::launcher {
namespace {

namespace fs = std::filesystem;
using api::Slicer;
using platform::Environment;
using testutil::TempDir;

// No value means that the child inherits the parent's environment unchanged. APPDIR or APPIMAGE
// alone isn't enough to count as an AppImage run; both must be set.
TEST(ChildEnvironment, InheritedUnlessRunningFromAnAppImage) {
  const Environment plain = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}, {"GTK_THEME", ""}};
  EXPECT_EQ(child_environment(plain), std::nullopt);
  Environment only_dir = plain;
  only_dir["APPDIR"] = "/tmp/.mount_x";
  EXPECT_EQ(child_environment(only_dir), std::nullopt);
  Environment only_image = plain;
  only_image["APPIMAGE"] = "/home/u/Vesk.AppImage";
  EXPECT_EQ(child_environment(only_image), std::nullopt);
}

// Lists are split at colons and lose the pieces inside the bundle folder. A variable with no such
// piece is left exactly as it was, which is why REPEATS keeps its duplicate.
TEST(ChildEnvironment, BundlePiecesAndBundleVariablesRemoved) {
  const std::string b = "/tmp/.mount_Vesk1";
  // APPDIR ends in two slashes, which must not stop "/tmp/.mount_Vesk1/usr/bin" from counting as
  // inside it. NEIGHBOUR starts with the same text, but its folder is ".mount_Vesk1extra", so
  // whole path components have to be compared.
  const Environment parent = {
      {"APPDIR", b + "//"},
      {"APPIMAGE", "/home/u/Vesk.AppImage"},
      {"ARGV0", "./Vesk.AppImage"},
      {"OWD", "/home/u"},
      {"PATH", b + "/usr/bin:/usr/bin"},
      {"LD_LIBRARY_PATH", b + "/usr/lib:" + b},
      {"XDG_DATA_DIRS", "/usr/share:" + b + "/usr/share:/usr/local/share::/usr/share"},
      {"NEIGHBOUR", b + "extra/bin:/opt/bin"},
      {"GTK_THEME", ""},
      {"GTK_THEME_KEEP", ""},
      {"HOME", "/home/u"},
      {"REPEATS", "/a:/a"},
  };
  // LD_LIBRARY_PATH had nothing but bundle pieces, so it is gone rather than empty. XDG_DATA_DIRS
  // lost its bundle piece and its empty piece, and of the two "/usr/share" the last one stays. An
  // empty GTK_THEME is removed, while other empty variables are kept.
  const Environment want = {
      {"PATH", "/usr/bin"},
      {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
      {"NEIGHBOUR", b + "extra/bin:/opt/bin"},
      {"GTK_THEME_KEEP", ""},
      {"HOME", "/home/u"},
      {"REPEATS", "/a:/a"},
  };
  EXPECT_EQ(child_environment(parent), want);

  // A theme that is set is passed on.
  Environment themed = parent;
  themed["GTK_THEME"] = "Adwaita:dark";
  EXPECT_EQ(child_environment(themed)->at("GTK_THEME"), "Adwaita:dark");
}

// Every absolute path lies below "/", so treating it as the bundle would empty PATH. The lists
// stay whole, but APPDIR and APPIMAGE are still removed.
TEST(ChildEnvironment, RootBundleFolderStripsNothing) {
  const Environment parent = {{"APPDIR", "/"},
                              {"APPIMAGE", "/x.AppImage"},
                              {"PATH", "/usr/bin:/bin"},
                              {"HOME", "/home/u"}};
  EXPECT_EQ(child_environment(parent), (Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}}));
}

TEST(LaunchCommand, ExactProgramAndArgumentsPerKind) {
  const fs::path file = "/cache/jobs/j1/part one.3mf";
  // Both AppImage variables are set, so this environment has to be cleaned: "/b/bin:/usr/bin"
  // becomes "/usr/bin".
  const Environment appimage = {{"APPDIR", "/b"}, {"APPIMAGE", "/x"}, {"PATH", "/b/bin:/usr/bin"}};
  struct Case {
    const char* what;
    LaunchTarget target;
    std::string program;
    std::vector<std::string> args;
  };
  // The file is one argument even with a space in its name, as no shell splits it. For Flatpak,
  // the "@@" marks enclose the arguments that --file-forwarding makes available inside the
  // sandbox.
  const Case cases[] = {
      {"app bundle", AppBundle{"PrusaSlicer"}, "open", {"-a", "PrusaSlicer", file.string()}},
      {"executable", Executable{"/opt/Orca Slicer/orca-slicer"}, "/opt/Orca Slicer/orca-slicer", {file.string()}},
      {"flatpak",
       Flatpak{"com.prusa3d.PrusaSlicer"},
       "flatpak",
       {"run", "--file-forwarding", "com.prusa3d.PrusaSlicer", "@@", file.string(), "@@"}},
  };
  for (const auto& c : cases) {
    auto cmd = launch_command(c.target, file, {{"PATH", "/usr/bin"}});
    EXPECT_EQ(cmd.program, c.program) << c.what;
    EXPECT_EQ(cmd.args, c.args) << c.what;
    EXPECT_TRUE(cmd.no_window) << c.what;
    // Without the AppImage variables the command carries no environment of its own, so the child
    // inherits.
    EXPECT_EQ(cmd.environment, std::nullopt) << c.what;
    auto bundled = launch_command(c.target, file, appimage);
    EXPECT_EQ(bundled.environment, (Environment{{"PATH", "/usr/bin"}})) << c.what;
  }
}

// The path must be absolute with "snap" as its first folder. "/snapshots" shares just the leading
// text, and "/home/snap" has the folder in the wrong place.
TEST(SnapPaths, ComparedByComponent) {
  const std::pair<const char*, bool> cases[] = {
      {"/snap/bin/prusa-slicer", true},
      {"/snap/prusa-slicer/current/bin/prusa-slicer", true},
      {"/snapshots/bin/x", false},
      {"/home/snap/bin/x", false},
      {"snap/bin/x", false},
      {"/usr/bin/prusa-slicer", false},
  };
  for (auto [path, want] : cases) EXPECT_EQ(is_snap_path(path), want) << path;
}

TEST(SnapCopyFolder, DownloadsElseHomeElseError) {
  using P = fs::path;
  struct Case {
    const char* what;
    LaunchContext ctx;
    std::optional<P> want;
  };
  // In the known folders the third value is the profile and the fourth is Downloads. Downloads is
  // used only when the profile is known too; otherwise the copy goes below HOME, so the second
  // case gives "/h" although Downloads is set. An empty HOME counts as none.
  const Case cases[] = {
      {"downloads with a profile",
       {{std::nullopt, std::nullopt, P("/home/u"), P("/home/u/Dl")}, {{"HOME", "/h"}}},
       P("/home/u/Dl/Quillforge Vesk")},
      {"downloads without a profile",
       {{std::nullopt, std::nullopt, std::nullopt, P("/home/u/Dl")}, {{"HOME", "/h"}}},
       P("/h/Quillforge Vesk")},
      {"no known folders", {{}, {{"HOME", "/h"}}}, P("/h/Quillforge Vesk")},
      {"nothing", {{}, {}}, std::nullopt},
      {"empty HOME", {{}, {{"HOME", ""}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = snap_copy_folder(c.ctx);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), "no home folder") << c.what;
    }
  }
}

// Real launches of recording scripts: "open" and "flatpak" come first on the search path.
class Launches : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may become invalid at the
    // next setenv, and it can be null.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    testutil::write_recorder(bin_ / "open", dir_ / "record-open");
    testutil::write_recorder(bin_ / "flatpak", dir_ / "record-flatpak");
    // This script lies outside the search path and has a space in its folder name, so it is
    // reached by its full path.
    testutil::write_recorder(dir_ / "Orca Slicer" / "orca-slicer", dir_ / "record-exe");
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    file_ = dir_ / "jobs" / "job one.3mf";
    testutil::write_file(file_, "3mf bytes");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // Waits for the background tasks before the temporary folder is removed and the next test
    // changes PATH again.
    EXPECT_TRUE(rt::wait_for_no_tasks(std::chrono::seconds(10)));
  }

  // Has to be called after SetUp, so that the copied environment holds the PATH with the scripts
  // in front. It names no known folders.
  LaunchContext context() const { return {{}, platform::current_environment()}; }

  TempDir dir_;
  fs::path bin_, file_;
  std::string old_path_;
};

TEST_F(Launches, EachKindStartsTheProgramWithItsArgumentsAndIsReaped) {
  struct Case {
    const char* what;
    LaunchTarget target;
    const char* record;
    std::vector<std::string> args;
  };
  const std::string f = file_.string();
  const Case cases[] = {
      {"app bundle",
       AppBundle{"/Applications/Orca Slicer.app"},
       "record-open",
       {"-a", "/Applications/Orca Slicer.app", f}},
      {"executable", Executable{dir_ / "Orca Slicer" / "orca-slicer"}, "record-exe", {f}},
      {"flatpak",
       Flatpak{"io.github.softfever.OrcaSlicer"},
       "record-flatpak",
       {"run", "--file-forwarding", "io.github.softfever.OrcaSlicer", "@@", f, "@@"}},
  };
  for (const auto& c : cases) {
    // Success means that the program was started, not that it has finished, so the checks below
    // wait for its record. Every case writes to a record of its own, and an earlier one can't be
    // taken for it.
    auto r = open_in_slicer(file_, FoundSlicer{c.target, Slicer::orcaslicer}, context());
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    auto text = testutil::wait_for_file(dir_ / c.record);
    ASSERT_TRUE(text) << c.what;
    auto rec = testutil::parse_record(*text);
    EXPECT_EQ(rec.args, c.args) << c.what;
    // A fatal check, since the next lines index the first three descriptors: input, output and
    // error output.
    ASSERT_GE(rec.fds.size(), 3u);
    EXPECT_EQ(rec.fds[0], "/dev/null") << c.what;
    EXPECT_EQ(rec.fds[1], "/dev/null") << c.what;
    EXPECT_EQ(rec.fds[2], "/dev/null") << c.what;
    // The waiting thread reaps it: no zombie is left behind.
    EXPECT_TRUE(testutil::wait_until_gone(rec.pid)) << c.what << ": pid " << rec.pid << " not reaped";
  }
  // The zombie check comes after this wait, when no background task can still be about to reap a
  // child.
  EXPECT_TRUE(rt::wait_for_no_tasks(std::chrono::seconds(10)));
  EXPECT_TRUE(testutil::zombie_children().empty());
}

TEST_F(Launches, AppImageChildGetsTheCleanedEnvironment) {
  auto ctx = context();
  const std::string bundle = (dir_ / "mount").string();
  ctx.environment["APPDIR"] = bundle;
  ctx.environment["APPIMAGE"] = (dir_ / "Vesk.AppImage").string();
  // The recorder is started by its full path, so it doesn't need the fixture's bin folder here.
  // Cleaning leaves "/usr/bin:/bin".
  ctx.environment["PATH"] = bundle + "/usr/bin:/usr/bin:/bin";
  // Lies wholly in the bundle, so the child must not see the variable at all.
  ctx.environment["LD_LIBRARY_PATH"] = bundle + "/usr/lib";
  auto r =
      open_in_slicer(file_, FoundSlicer{Executable{dir_ / "Orca Slicer" / "orca-slicer"}, Slicer::orcaslicer}, ctx);
  ASSERT_TRUE(r) << r.error();
  auto rec = testutil::parse_record(*testutil::wait_for_file(dir_ / "record-exe"));
  auto has = [&](const std::string& entry) {
    return std::find(rec.env.begin(), rec.env.end(), entry) != rec.env.end();
  };
  auto has_name = [&](const std::string& name) {
    // The "=" keeps a longer variable name with the same beginning from matching.
    return std::any_of(rec.env.begin(), rec.env.end(), [&](const std::string& e) { return e.starts_with(name + "="); });
  };
  EXPECT_TRUE(has("PATH=/usr/bin:/bin"));
  EXPECT_FALSE(has_name("APPDIR"));
  EXPECT_FALSE(has_name("APPIMAGE"));
  EXPECT_FALSE(has_name("LD_LIBRARY_PATH"));
  EXPECT_TRUE(testutil::wait_until_gone(rec.pid));
}

TEST_F(Launches, FailuresNameTheSlicer) {
  struct Case {
    const char* what;
    FoundSlicer slicer;
    std::string want;
  };
  // The message is made of the slicer's display name and the system's text. The second case points
  // at the job file itself, which exists but was written as plain data without permission to
  // execute.
  const Case cases[] = {
      {"executable gone",
       {Executable{dir_ / "PrusaSlicer" / "prusa-slicer"}, Slicer::prusaslicer},
       "couldn't open PrusaSlicer: No such file or directory"},
      {"not executable", {Executable{file_}, Slicer::cura}, "couldn't open UltiMaker Cura: Permission denied"},
  };
  for (const auto& c : cases) {
    auto r = open_in_slicer(file_, c.slicer, context());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
  // The system opener goes the same way.
  auto r = SystemOpener{}.open_in_slicer(file_, {Executable{dir_ / "missing"}, Slicer::bambu_studio});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "couldn't open Bambu Studio: No such file or directory");
}

TEST_F(Launches, SnapSlicerGetsACopyInDownloads) {
  // Nothing can be installed under /snap here, so the start itself fails after the copy.
  const FoundSlicer snap{Executable{"/snap/bin/vesk-test-no-such-slicer"}, Slicer::prusaslicer};
  // Profile and Downloads are both given, so the copy goes to Downloads, and the empty environment
  // shows that HOME isn't needed then.
  LaunchContext ctx{{std::nullopt, std::nullopt, dir_ / "home", dir_ / "home" / "Downloads"}, {}};
  const fs::path copy = dir_ / "home" / "Downloads" / "Quillforge Vesk" / "job one.3mf";
  // An older copy is already in place, so the test also shows that it is replaced rather than kept
  // or given another name.
  testutil::write_file(copy, "an older file of the same name");

  auto r = open_in_slicer(file_, snap, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "couldn't open PrusaSlicer: No such file or directory");
  // The start failed, yet the new bytes are here, so the copy was made before the start was tried.
  EXPECT_EQ(testutil::read_file(copy), "3mf bytes");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(copy.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left";

  // Without Downloads and HOME there is nowhere to copy to.
  auto none = open_in_slicer(file_, snap, LaunchContext{{}, {}});
  // The folder is settled before anything is started, so this error takes the place of the one for
  // the missing program.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "couldn't open PrusaSlicer: no home folder");

  // A file that can't be copied fails the same way, with the system's text.
  auto missing =
      open_in_slicer(dir_ / "jobs" / "gone.3mf", snap, LaunchContext{{}, {{"HOME", (dir_ / "h2").string()}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "couldn't open PrusaSlicer: No such file or directory");
  // The folder is created before the file is copied, so it exists although the copy failed.
  EXPECT_TRUE(fs::is_directory(dir_ / "h2" / "Quillforge Vesk"));
}

TEST_F(Launches, SnapCopyOfANameAsLongAsTheFileSystemTakes) {
  const FoundSlicer snap{Executable{"/snap/bin/vesk-test-no-such-slicer"}, Slicer::prusaslicer};
  std::string name;
  // Each character takes three bytes in UTF-8, so 82 of them make 246, and the extension brings
  // the name to 250. Common file systems allow 255 bytes, so a temporary name made by adding more
  // than five bytes to this one would be refused.
  for (int i = 0; i < 82; ++i) name += "\xe4\xb8\x80";
  name += ".3mf";  // 250 bytes, the longest name a job file gets
  const fs::path file = dir_ / "jobs" / name;
  testutil::write_file(file, "long");
  LaunchContext ctx{{std::nullopt, std::nullopt, dir_ / "home", dir_ / "home" / "Downloads"}, {}};

  auto r = open_in_slicer(file, snap, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "couldn't open PrusaSlicer: No such file or directory");  // after the copy
  const fs::path folder = dir_ / "home" / "Downloads" / "Quillforge Vesk";
  // The copy keeps the full name, neither shortened nor changed.
  EXPECT_EQ(testutil::read_file(folder / name), "long");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left";
}

}  // namespace
}  // namespace vesk::launcher
