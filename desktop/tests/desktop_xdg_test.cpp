// The start-at-login entry and the deep-link handler registration, on real files.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/deep_link.hpp"
#include "linux/program.hpp"
#include "linux/xdg.hpp"

namespace vesk::desktop {
namespace {

namespace fs = std::filesystem;

// Each test gets a folder of its own under the system's temporary directory. The process id and
// the test name go into its name, so neither tests in one run nor two runs at once share files.
class XdgFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vesk-xdg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a run that died before TearDown may have left this folder.
    // Several tests begin by expecting that nothing is there yet.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file that can't be opened reads as an empty string, so a missing file shows up as a failed
  // text check and not as an exception.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST(DesktopExec, QuotesAndEscapes) {
  struct Case {
    std::string arg;
    std::string expected;
  };
  // The expected texts carry two layers of escaping. Inside quotes, a quote, dollar, backtick or
  // backslash gets a backslash, and then each backslash is doubled because the desktop file's own
  // string format unescapes once more. So a quote ends up behind two backslashes, and a single
  // backslash becomes four. A percent sign is doubled because Exec uses it for field codes, and it
  // needs no quotes. An empty argument must be quoted or it would vanish from the line.
  const Case cases[] = {
      {"/usr/bin/quillforge-vesk", "/usr/bin/quillforge-vesk"},
      {"--background", "--background"},
      {"/opt/My Apps/vesk", "\"/opt/My Apps/vesk\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/$x`y`", "\"/opt/\\\\$x\\\\`y\\\\`\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%", "/opt/100%%"},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    auto r = desktop_exec_arg(c.arg);
    ASSERT_TRUE(r) << c.arg;
    EXPECT_EQ(*r, c.expected) << c.arg;
  }
  // A line break would end the Exec line early, so such an argument is refused, not escaped.
  EXPECT_FALSE(desktop_exec_arg("/opt/new\nline"));
  // The length is given because a plain literal would stop at the NUL: eight characters, the NUL
  // and the x make 10.
  EXPECT_FALSE(desktop_exec_arg(std::string("/opt/nul\0x", 10)));
}

TEST(XdgDirsFromEnvironment, VariablesThenHome) {
  // With HOME alone, both folders fall back to their defaults below it. The next call shows that
  // each variable is judged by itself: the absolute one is taken while the relative one beside it
  // falls back.
  auto dirs = xdg_dirs(platform::env_from({{"HOME", "/home/ada"}}));
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->config_home, "/home/ada/.config");
  EXPECT_EQ(dirs->data_home, "/home/ada/.local/share");
  dirs =
      xdg_dirs(platform::env_from({{"HOME", "/home/ada"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "relative"}}));
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->config_home, "/c");
  EXPECT_EQ(dirs->data_home, "/home/ada/.local/share");  // a relative value is ignored
  // Without HOME or the two variables there is nothing to build a path from, so the result is
  // empty and not a guessed folder.
  EXPECT_FALSE(xdg_dirs(platform::env_from({})));
}

TEST_F(XdgFiles, AutostartEntryStartsInTheBackground) {
  // The autostart folder doesn't exist yet, so enable() has to create it. The program path holds a
  // space and the option doesn't, so only the first is quoted in the Exec line.
  XdgAutostart autostart(dir_ / "autostart" / "quillforge-vesk.desktop", {"/opt/Vesk App/vesk", "--background"});
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  const std::string text = read(autostart.entry());
  // The line breaks at both ends pin the whole line, so extra arguments or a missing option would
  // fail here.
  EXPECT_NE(text.find("\nExec=\"/opt/Vesk App/vesk\" --background\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  EXPECT_FALSE(fs::exists(autostart.entry().string() + ".tmp"));

  // A desktop that turned the entry off counts as off.
  std::ofstream(autostart.entry()) << "[Desktop Entry]\nExec=x\nHidden=true\n";
  EXPECT_EQ(autostart.is_enabled(), false);

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(autostart.entry()));
  EXPECT_TRUE(autostart.disable());  // already gone

  // An empty entry path stands for a user without a home folder: enable() reports that as an error
  // and writes nothing.
  XdgAutostart nowhere({}, {"/p", "--background"});
  EXPECT_EQ(nowhere.enable().error(), "no home folder");

  // An entry path that is a folder can't be read or written.
  fs::create_directories(dir_ / "blocked.desktop");
  XdgAutostart blocked(dir_ / "blocked.desktop", {"/p"});
  EXPECT_FALSE(blocked.is_enabled());
  EXPECT_FALSE(blocked.enable());
}

TEST_F(XdgFiles, SchemeHandlerRegisteredAsDefaultKeepingOtherEntries) {
  const fs::path list = dir_ / "config" / "mimeapps.list";
  fs::create_directories(list.parent_path());
  std::ofstream(list)
      << "# mine\n[Default Applications]\ntext/html=browser.desktop\n\n[Added Associations]\nimage/png=viewer.desktop;\n";

  // The entry goes to data/applications, a folder that registration must create, while the list
  // already holds the user's own lines. Those have to survive, the comment and the other section
  // included.
  SchemeRegistrar registrar({"quillforge-vesk"}, "/usr/bin/quillforge-vesk",
                            SchemeRegistrar::Places{dir_ / "data" / "applications", list},
                            std::vector<std::string>{"/p"}, deep_link_rules());
  ASSERT_TRUE(registrar.register_schemes());
  const std::string entry = read(dir_ / "data" / "applications" / "quillforge-vesk.desktop");
  // The %u field code is where the desktop puts the clicked link, so without it the program would
  // start but never learn the address.
  EXPECT_NE(entry.find("\nExec=/usr/bin/quillforge-vesk %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quillforge-vesk;\n"), std::string::npos) << entry;
  const std::string mime = read(list);
  EXPECT_NE(mime.find("x-scheme-handler/quillforge-vesk=quillforge-vesk.desktop"), std::string::npos) << mime;
  EXPECT_NE(mime.find("text/html=browser.desktop"), std::string::npos) << mime;
  EXPECT_NE(mime.find("image/png=viewer.desktop;"), std::string::npos) << mime;
  EXPECT_NE(mime.find("# mine"), std::string::npos) << mime;
  ASSERT_TRUE(registrar.register_schemes());  // again: the same result
  // The whole file is compared, so a second registration may neither repeat the handler line nor
  // reorder the others.
  EXPECT_EQ(read(list), mime);

  SchemeRegistrar homeless({"quillforge-vesk"}, "/p", std::nullopt, std::vector<std::string>{"/p"}, deep_link_rules());
  EXPECT_EQ(homeless.register_schemes().error(), "no home folder");
}

TEST(ProgramLocation, PackageAppImageOrElsewhere) {
  struct Case {
    std::string what;
    std::string executable;
    platform::Environment env;
    ProgramLocation expected;
  };
  // These variables count only if the running executable lies inside APPDIR. The comparison has to
  // stop at a folder boundary: /tmp/.mount_VeskAb is a text prefix of /tmp/.mount_VeskAbc, yet the
  // second is another mount.
  const platform::Environment appimage{{"APPIMAGE", "/home/ada/Apps/Vesk.AppImage"}, {"APPDIR", "/tmp/.mount_VeskAb"}};
  const Case cases[] = {
      {"the package", "/usr/bin/quillforge-vesk", {}, {ProgramPlace::package, "/usr/bin/quillforge-vesk"}},
      {"a build tree",
       "/src/vesk/build/desktop/quillforge-vesk",
       {},
       {ProgramPlace::elsewhere, "/src/vesk/build/desktop/quillforge-vesk"}},
      {"an AppImage names its file, not its mount",
       "/tmp/.mount_VeskAb/usr/bin/quillforge-vesk",
       appimage,
       {ProgramPlace::appimage, "/home/ada/Apps/Vesk.AppImage"}},
      // Started by some other AppImage: its variables are inherited but aren't ours.
      {"variables of another AppImage",
       "/usr/bin/quillforge-vesk",
       appimage,
       {ProgramPlace::package, "/usr/bin/quillforge-vesk"}},
      {"a mount folder that only shares a prefix",
       "/tmp/.mount_VeskAbc/usr/bin/quillforge-vesk",
       appimage,
       {ProgramPlace::elsewhere, "/tmp/.mount_VeskAbc/usr/bin/quillforge-vesk"}},
      {"a relative APPIMAGE",
       "/tmp/.mount_VeskAb/usr/bin/quillforge-vesk",
       {{"APPIMAGE", "Vesk.AppImage"}, {"APPDIR", "/tmp/.mount_VeskAb"}},
       {ProgramPlace::elsewhere, "/tmp/.mount_VeskAb/usr/bin/quillforge-vesk"}},
      {"a copy elsewhere isn't the package",
       "/usr/local/bin/quillforge-vesk",
       {},
       {ProgramPlace::elsewhere, "/usr/local/bin/quillforge-vesk"}},
  };
  for (const auto& c : cases) EXPECT_EQ(locate_program(c.executable, platform::env_from(c.env)), c.expected) << c.what;
  // The argument isn't what comes back here: the result is the path of the test program itself.
  // Renaming that binary from test_desktop breaks this check.
  EXPECT_TRUE(running_executable("x").ends_with("/test_desktop"));
}

TEST_F(XdgFiles, FromThePackageTheInstalledEntryIsTheHandler) {
  const fs::path apps = dir_ / "data" / "applications";
  const fs::path list = dir_ / "config" / "mimeapps.list";
  const SchemeRegistrar::Places places{apps, list};
  // An earlier run from a build tree wrote a handler entry of its own, which would hide the
  // package's (it has the same name).
  SchemeRegistrar built({"quillforge-vesk"}, "/src/build/quillforge-vesk", places, std::vector<std::string>{"/p"},
                        deep_link_rules());
  ASSERT_TRUE(built.register_schemes());
  ASSERT_TRUE(fs::exists(apps / "quillforge-vesk.desktop"));

  // The final false tells the registrar to write no entry of its own. It then removes the
  // generated one, since an entry in the user's folder takes precedence over the installed one of
  // the same name. The list still names that file, which now leads to the package's entry.
  SchemeRegistrar packaged({"quillforge-vesk"}, "/usr/bin/quillforge-vesk", places, std::vector<std::string>{"/p"},
                           deep_link_rules(), false);
  ASSERT_TRUE(packaged.register_schemes());
  EXPECT_FALSE(fs::exists(apps / "quillforge-vesk.desktop"));
  EXPECT_NE(read(list).find("x-scheme-handler/quillforge-vesk=quillforge-vesk.desktop"), std::string::npos);

  // An entry the user wrote under that name is theirs: it stays.
  const std::string mine = "[Desktop Entry]\nType=Application\nName=My Vesk\nExec=/usr/bin/quillforge-vesk --x %u\n";
  std::ofstream(apps / "quillforge-vesk.desktop") << mine;
  ASSERT_TRUE(packaged.register_schemes());
  // This text differs from a generated entry although it starts the same program, so neither the
  // file name nor the path in Exec is reason enough to delete it.
  EXPECT_EQ(read(apps / "quillforge-vesk.desktop"), mine);
}

TEST_F(XdgFiles, EntriesThatSayTheRightThingAreNotWrittenAgain) {
  const SchemeRegistrar::Places places{dir_ / "data" / "applications", dir_ / "config" / "mimeapps.list"};
  SchemeRegistrar registrar({"quillforge-vesk"}, "/usr/bin/quillforge-vesk", places, std::vector<std::string>{"/p"},
                            deep_link_rules());
  XdgAutostart autostart(dir_ / "autostart" / "quillforge-vesk.desktop", {"/usr/bin/quillforge-vesk", "--background"});
  ASSERT_TRUE(registrar.register_schemes());
  ASSERT_TRUE(autostart.enable());
  const fs::path files[] = {places.applications_dir / "quillforge-vesk.desktop", places.mimeapps_list,
                            autostart.entry()};
  // The files are dated a day back so that a rewrite is sure to show. Comparing fresh times could
  // miss one made within the file system's time resolution.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& f : files) fs::last_write_time(f, old);
  ASSERT_TRUE(registrar.register_schemes());
  ASSERT_TRUE(autostart.enable());
  for (const auto& f : files) EXPECT_EQ(fs::last_write_time(f), old) << f;

  // A program that moved (another AppImage path) is written anew.
  XdgAutostart moved(autostart.entry(), {"/home/ada/Vesk 2.AppImage", "--background"});
  // The entry path is the same and only the command differs, so it's the content, not the file's
  // existence, that decides whether to write.
  ASSERT_TRUE(moved.enable());
  EXPECT_NE(read(autostart.entry()).find("\nExec=\"/home/ada/Vesk 2.AppImage\" --background\n"), std::string::npos);
}

TEST_F(XdgFiles, TwoWritersAtOnceLoseNothing) {
  // Two threads write the same entry with different texts (the start-up's refresh and the
  // tray's item): every write succeeds and the entry ends as one of them, whole.
  const fs::path entry = dir_ / "autostart" / "quillforge-vesk.desktop";
  XdgAutostart a(entry, {"/opt/a/quillforge-vesk", "--background"});
  XdgAutostart b(entry, {"/opt/b/quillforge-vesk", "--background"});
  std::atomic<int> failures{0};
  auto writer = [&](XdgAutostart& x) {
    // A failed write adds 1 and a good one 0. The counter is atomic because both threads add to
    // it.
    for (int i = 0; i < 200; ++i) failures += !x.enable();
  };
  // std::thread copies its arguments, so std::ref is needed to hand the lambda the real objects.
  std::thread ta(writer, std::ref(a)), tb(writer, std::ref(b));
  ta.join();
  tb.join();
  EXPECT_EQ(failures, 0);
  const std::string text = read(entry);
  EXPECT_TRUE(text.find("Exec=/opt/a/") != std::string::npos || text.find("Exec=/opt/b/") != std::string::npos) << text;
  // This is the last line of an entry, so a text cut short would lack it.
  EXPECT_TRUE(text.ends_with("X-GNOME-Autostart-enabled=true\n")) << text;
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(entry.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

TEST(SchemeRegistrarLinks, StartLinkAndDeliveries) {
  // A link counts only as the first argument after the program. Behind --background it is ignored,
  // as the next registrar shows.
  SchemeRegistrar started({"quillforge-vesk"}, "/p", std::nullopt,
                          std::vector<std::string>{"/p", "quillforge-vesk://link"}, deep_link_rules());
  EXPECT_EQ(started.start_urls(), std::vector<std::string>{"quillforge-vesk://link"});
  SchemeRegistrar plain({"quillforge-vesk"}, "/p", std::nullopt,
                        std::vector<std::string>{"/p", "--background", "quillforge-vesk://link"}, deep_link_rules());
  EXPECT_EQ(plain.start_urls(), std::vector<std::string>{});

  std::vector<std::string> payloads;
  plain.listen([&](const std::string& p) { payloads.push_back(p); });
  // None of these three calls may reach the listener: no argument, a link in second place, and a
  // scheme that isn't registered.
  plain.handle_args(std::vector<std::string>{"/p"});
  plain.handle_args(std::vector<std::string>{"/p", "a", "quillforge-vesk://link"});
  plain.handle_args(std::vector<std::string>{"/p", "https://example.test"});
  EXPECT_TRUE(payloads.empty());
  plain.handle_args(std::vector<std::string>{"/p", "quillforge-vesk://open"});
  // The listener gets a JSON array as text, even for a single link.
  EXPECT_EQ(payloads, std::vector<std::string>{R"(["quillforge-vesk://open"])"});
  // The list was empty before, so a link delivered later also shows up in start_urls().
  EXPECT_EQ(plain.start_urls(), std::vector<std::string>{"quillforge-vesk://open"});
}

}  // namespace
}  // namespace vesk::desktop
