#include <gtest/gtest.h>

#include "platform/known_folders.hpp"
#include "platform/known_folders_xdg.hpp"

namespace vesk::platform {
namespace {

TEST(UserDirs, DownloadEntry) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<std::string> want;
  };
  // A value counts only if it is quoted and is absolute once a leading $HOME has been replaced.
  // Other variables are not expanded, so "$USER/dl" is dropped as a whole. Spaces around the key
  // and the equals sign and a trailing carriage return are tolerated.
  const Case cases[] = {
      {"home-relative", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/u"},
      {"comments, other keys and spaces",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR = \"$HOME/Téléchargements\"\r\n",
       "/home/u/Téléchargements"},
      {"last assignment counts", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/u/b"},
      {"unquoted value ignored", "XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
      {"relative value ignored", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"other variable not expanded", "XDG_DOWNLOAD_DIR=\"$USER/dl\"\n", std::nullopt},
      {"key absent", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
      {"commented out", "#XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_dirs_entry(c.text, "XDG_DOWNLOAD_DIR", "/home/u"), c.want) << c.what;
  }
}

TEST(XdgKnownFolders, VariablesDefaultsAndMissingHome) {
  using P = std::filesystem::path;
  struct Case {
    const char* what;
    Environment env;
    // Text of the user-dirs file, or nullopt when there is none. Neither nullopt nor an empty text
    // names a download folder, so both lead to Downloads under the home folder.
    std::optional<std::string> user_dirs;
    KnownFolders want;
  };
  // Each expected value lists the config, cache, home and download folders in that order. Without
  // a home there is nothing to build defaults from or to put in place of $HOME, so only the
  // absolute /cfg remains.
  const Case cases[] = {
      {"defaults under home",
       {{"HOME", "/home/u"}},
       std::nullopt,
       {P("/home/u/.config"), P("/home/u/.cache"), P("/home/u"), P("/home/u/Downloads")}},
      {"XDG variables win",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_CACHE_HOME", "/cache"}},
       "XDG_DOWNLOAD_DIR=\"/mnt/dl\"\n",
       {P("/cfg"), P("/cache"), P("/home/u"), P("/mnt/dl")}},
      {"empty and relative XDG values are ignored",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", "rel/cache"}},
       "",
       {P("/home/u/.config"), P("/home/u/.cache"), P("/home/u"), P("/home/u/Downloads")}},
      {"no home: only absolute XDG values resolve",
       {{"XDG_CONFIG_HOME", "/cfg"}},
       "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
       {P("/cfg"), std::nullopt, std::nullopt, std::nullopt}},
      {"empty home counts as none", {{"HOME", ""}}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xdg_known_folders(env_from(c.env), c.user_dirs), c.want) << c.what;
  }
}

TEST(XdgBaseDir, AbsoluteVariableElseUnderAnAbsoluteHome) {
  using P = std::filesystem::path;
  struct Case {
    const char* what;
    Environment env;
    std::optional<std::filesystem::path> want;
  };
  const Case cases[] = {
      {"variable wins", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}, P("/data")},
      {"unset: under home", {{"HOME", "/home/u"}}, P("/home/u/.local/share")},
      {"empty variable ignored", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}}, P("/home/u/.local/share")},
      {"relative variable ignored", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}}, P("/home/u/.local/share")},
      {"relative home is none", {{"HOME", "home/u"}}, std::nullopt},
      {"empty home is none", {{"HOME", ""}}, std::nullopt},
      {"no home, absolute variable", {{"XDG_DATA_HOME", "/data"}}, P("/data")},
      {"neither", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto env = env_from(c.env);
    EXPECT_EQ(xdg_base_dir(env, "XDG_DATA_HOME", xdg_home(env), ".local/share"), c.want) << c.what;
  }
}

TEST(KnownFolders, ResolvesForThisUser) {
  // The test runs with a home folder; the real lookup must agree with the rules above.
  auto f = known_folders();
  // The checks below build a path from getenv, which must not be given a null pointer.
  if (!std::getenv("HOME")) GTEST_SKIP() << "HOME is not set";
  ASSERT_TRUE(f.profile);
  EXPECT_EQ(*f.profile, std::filesystem::path(std::getenv("HOME")));
  // With a home folder, each of these has a default beneath it, so none may be missing.
  EXPECT_TRUE(f.roaming_app_data && f.local_app_data && f.downloads);
}

}  // namespace
}  // namespace vesk::platform
