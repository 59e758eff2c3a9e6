// Handing a package to the installer: the command chosen for this system, the file names
// accepted, and real installer processes ending in each way that matters. The pkexec and
// apt-get here are small scripts that end as those programs document (pkexec: 126 when the
// prompt was dismissed, 127 when the rights weren't given; apt-get: 100 on an error).

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "linux/deb_installer.hpp"

namespace vesk::desktop {
namespace {

namespace fs = std::filesystem;

// Checks how an update package reaches the system's installer, from choosing the command to
// reporting how it ended. The command and file name tests are plain tables; the fixture's tests
// start real processes from shell scripts written into a temporary folder. PackageInstaller puts
// the package in a folder of its own, replaces {package} in the command with its path, runs it and
// turns the ending into success or one line of text. The folder must be gone after every ending.
TEST(InstallerCommand, PkexecForAUserThePackageManagerForRoot) {
  struct Case {
    bool root;
    std::set<std::string> installed;
    std::expected<std::vector<std::string>, std::string> expected;
  };
  const std::string no_pkexec =
      "pkexec (the desktop's prompt for the administrator's rights) isn't installed, so the update can't be installed";
  const std::string no_manager = "this system has no package manager for Debian packages (apt-get or dpkg)";
  const Case cases[] = {
      {false,
       {"pkexec", "apt-get", "dpkg"},
       std::vector<std::string>{"/sys/pkexec", "--disable-internal-agent", "/sys/apt-get", "install", "-y",
                                "{package}"}},
      {false,
       {"pkexec", "dpkg"},
       std::vector<std::string>{"/sys/pkexec", "--disable-internal-agent", "/sys/dpkg", "-i", "{package}"}},
      {true, {"pkexec", "apt-get", "dpkg"}, std::vector<std::string>{"/sys/apt-get", "install", "-y", "{package}"}},
      {true, {"dpkg"}, std::vector<std::string>{"/sys/dpkg", "-i", "{package}"}},
      {false, {"apt-get", "dpkg"}, std::unexpected(no_pkexec)},
      {false, {"pkexec"}, std::unexpected(no_manager)},
      {true, {}, std::unexpected(no_manager)},
  };
  for (const auto& c : cases) {
    // Answers from the case's own set and puts /sys/ in front, so the expected commands show that
    // the looked-up paths are used and not bare names. With both managers present apt-get wins
    // over dpkg, and root needs no pkexec.
    auto find = [&](std::string_view name) -> std::optional<std::string> {
      if (!c.installed.contains(std::string(name))) return std::nullopt;
      return "/sys/" + std::string(name);
    };
    EXPECT_EQ(standard_installer_command(c.root, find), c.expected) << c.root << " " << c.installed.size();
  }
  // The system's own folders only: a program of that name on the PATH alone isn't taken.
  EXPECT_EQ(find_system_program("sh"), std::optional<std::string>("/usr/bin/sh"));
  EXPECT_EQ(find_system_program("no-such-program-anywhere"), std::nullopt);
}

TEST(InstallerCommand, PackageFileNames) {
  for (const char* good : {"quillforge-vesk_0.1.3_amd64.deb", "quillforge-vesk_0.1.3~beta.1+b2_arm64.deb", "a.deb"}) {
    EXPECT_TRUE(valid_package_file_name(good)) << good;
  }
  // Refused are path separators, spaces, tabs, non-ASCII letters, a wrong ending, an empty stem
  // and a leading dot. A leading dash could be read as an option by the installer. The last name
  // is too long: 197 letters plus ".deb" make 201 characters.
  for (const std::string& bad :
       std::vector<std::string>{"", ".deb", "x.deb.sh", "../x.deb", "a/b.deb", ".hidden.deb", "-i.deb", "sp ace.deb",
                                "t\tab.deb", "ü.deb", std::string(197, 'a') + ".deb"}) {
    EXPECT_FALSE(valid_package_file_name(bad)) << bad;
  }
}

// Gives each test its own folder, named after the process and the test, with tmp for the
// installer's package folders and bin for the scripts.
class InstallerRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vesk-installer-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, since the tests check
    // that tmp is empty.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A program of that name in a folder of its own.
  std::string program(const std::string& name, const std::string& body) {
    // A numbered folder per script lets several share a name, such as pkexec, with different
    // bodies. The name itself has to be right because the error texts are built from it.
    const fs::path p = dir_ / "bin" / std::to_string(programs_++) / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes the file at the end of this statement. Linux refuses to execute
    // a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  int programs_ = 0;
};

TEST_F(InstallerRuns, HandsThePackageOverInAPrivateFolderAndRemovesIt) {
  // Lies outside tmp, so the script's record survives the clean-up and doesn't disturb the check
  // that tmp is empty.
  const std::string seen = (dir_ / "seen").string();
  const std::string installer =
      program("installer", "stat -c %a \"$(dirname \"$1\")\" \"$1\" > " + seen + "; cat \"$1\" >> " + seen +
                               "; echo Setting up quillforge-vesk");
  PackageInstaller p({installer, "{package}"}, dir_ / "tmp");
  // 70,008 bytes in all, more than 64 KiB, so a package written only in part would show in the
  // comparison.
  const std::string bytes = std::string("!<arch>\n") + std::string(70000, '\x01');
  ASSERT_TRUE(p.install("quillforge-vesk_0.1.3_amd64.deb", bytes));
  // The folder is open to its owner alone (700), the file is readable and writable by its owner
  // alone (600), and the bytes match exactly.
  EXPECT_EQ(read(seen), "700\n600\n" + bytes);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(InstallerRuns, EveryWayTheInstallerCanEnd) {
  struct Case {
    std::string what;
    std::vector<std::string> command;
    std::string reason;  // empty: success
  };
  const std::string missing = (dir_ / "bin" / "nowhere").string();
  // The reason names the program that really failed: status 100 through pkexec is put down to
  // apt-get. The blank last line of output is passed over and the escape byte is dropped, leaving
  // "[1m!". In the success case $2 is the package's path, so the script passes only if a non-empty
  // file is there.
  const Case cases[] = {
      {"prompt dismissed",
       {program("pkexec", "exit 126"), "--disable-internal-agent", "/usr/bin/apt-get", "{package}"},
       "the request for the administrator's rights was dismissed"},
      {"rights not given",
       {program("pkexec", "echo 'Error executing command as another user: Not authorized' >&2; exit 127"),
        "--disable-internal-agent", "/usr/bin/apt-get", "{package}"},
       "the administrator's rights to install the update weren't given: Error executing command as another user: Not "
       "authorized"},
      {"package manager fails through pkexec",
       {program("pkexec", "echo 'E: Unsupported file given on commandline'; echo; exit 100"), "/usr/bin/apt-get",
        "{package}"},
       "apt-get ended with status 100: E: Unsupported file given on commandline"},
      {"package manager fails",
       {program("dpkg", "printf 'dpkg: error\\033[1m!\\n'; exit 1"), "-i", "{package}"},
       "dpkg ended with status 1: dpkg: error [1m!"},
      {"ended by a signal", {program("apt-get", "kill -TERM $$"), "{package}"}, "apt-get was ended by signal 15"},
      {"no such installer",
       {missing, "{package}"},
       "the installer " + missing + " can't be started: No such file or directory (os error 2)"},
      {"success", {program("dpkg", "test -s \"$2\""), "-i", "{package}"}, ""},
  };
  for (const auto& c : cases) {
    PackageInstaller p(c.command, dir_ / "tmp");
    auto r = p.install("quillforge-vesk_0.1.3_amd64.deb", "package");
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.reason) << c.what;
    }
    // Checked after each case, so failures, a signal and an installer that can't be started must
    // clean up as success does.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << c.what;
  }

  // A name that isn't a package's is refused before anything is written or started.
  PackageInstaller p({program("dpkg", "touch " + (dir_ / "ran").string())}, dir_ / "tmp");
  auto r = p.install("../escape.deb", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "\"../escape.deb\" isn't a Debian package's file name");
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
  // A folder for the package that can't be made is an error of its own.
  PackageInstaller nowhere({program("dpkg", "true")}, dir_ / "no" / "such");
  auto n = nowhere.install("a.deb", "x");
  ASSERT_FALSE(n);
  // Compared by its beginning, up to the folder's path, because what follows is left open here.
  EXPECT_TRUE(n.error().starts_with("couldn't make a private folder for the update in " + (dir_ / "no/such").string()))
      << n.error();
}

}  // namespace
}  // namespace vesk::desktop
