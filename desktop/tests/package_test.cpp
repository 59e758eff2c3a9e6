// The Debian package and updates that install it. The release tool makes the package of this
// build tree, signed with a key made here; lintian and the desktop and AppStream checkers read
// it; then the program's logic at a lower version finds it through the fake service on
// loopback, the tray offers it, and real dpkg installs it into a throw-away root, from which the
// installed program is started with the same arguments. A failed install restarts the program
// with the same arguments.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_config.hpp"
#include "app/update.hpp"
#include "fakes/fake_service.hpp"

namespace vesk::desktop {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, not an error. The checks then fail on the
// text they miss, and SystemState works on a machine without a dpkg.log.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The newline that ends the text adds no empty last line: "a\nb\n" gives two lines. SetUpTestSuite
// relies on that when it counts back from the end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A program that couldn't be started shows 127, the status run's child exits with when exec fails;
// one ended by SIGKILL shows 137.
struct Ran {
  int status = -1;  // the exit status; 128 + signal when a signal ended it
  std::string output;
};

// Runs `args` with `env` added to this process's environment, its output and error streams
// kept; bounded by the test's time-out.
Ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  // The name differs only between processes, so two calls of run in this process must not overlap;
  // each one truncates the file and removes it at the end.
  const fs::path out = fs::temp_directory_path() / ("vesk-package-run-" + std::to_string(::getpid()));
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // An inherited variable that `env` also sets is left out, so the child finds one entry for the
    // name and not the inherited value beside the new one.
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // Both arrays point into `args` and `env_text`, which must not change from here until the exec.
  // exec finds their ends by the null pointers.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Close-on-exec drops this descriptor in the child, while the copies dup2 makes on 1 and 2 stay
  // open. They share one file offset, so output and errors stand in the order they were written.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Read only after waitpid, so what the child wrote before it ended is complete.
  Ran r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out)};
  fs::remove(out);
  return r;
}

// `command -v` is built into the shell, so sh itself is what runs. The name goes into the shell
// text as it is: pass plain program names.
bool installed(const std::string& program) { return run({"sh", "-c", "command -v " + program}).status == 0; }

// A version below `v`, so the program runs as the release before it.
std::string lower_version(const std::string& v) {
  // `v` must be a valid version, as the parse result is used unchecked.
  auto s = *SemVer::parse(v);
  // A numeric pre-release part ranks below one with letters, so 1.4.0-beta.2 gives 1.4.0-0, which
  // is still below it.
  if (!s.pre.empty()) return fmt::format("{}.{}.{}-0", s.major, s.minor, s.patch);
  // 1.4.2 gives 1.4.1. With no patch to lower, the next part up drops and the rest becomes 99:
  // 1.4.0 gives 1.3.99, and 2.0.0 gives 1.99.99.
  if (s.patch > 0) return fmt::format("{}.{}.{}", s.major, s.minor, s.patch - 1);
  if (s.minor > 0) return fmt::format("{}.{}.99", s.major, s.minor - 1);
  return fmt::format("{}.99.99", s.major - 1);
}

// What of the machine's own installation could an install have touched.
struct SystemState {
  // Null stands for a file whose time can't be read, mostly because it isn't there, so a file that
  // appears or vanishes counts as a change too.
  std::map<std::string, std::optional<fs::file_time_type>> files;
  std::string dpkg_says;
  std::size_t dpkg_log_lines = 0;

  static SystemState now() {
    SystemState s;
    for (const char* p :
         {"/usr/bin/quillforge-vesk", "/usr/share/applications/quillforge-vesk.desktop",
          "/usr/share/metainfo/app.quillforge.vesk.metainfo.xml",
          "/usr/share/icons/hicolor/32x32/apps/quillforge-vesk.png", "/usr/share/doc/quillforge-vesk/copyright"}) {
      std::error_code ec;
      auto t = fs::last_write_time(p, ec);
      s.files[p] = ec ? std::nullopt : std::optional(t);
    }
    s.dpkg_says = run({"dpkg-query", "-W", "-f", "${Status} ${Version}", "quillforge-vesk"}).output;
    for (const auto& line : lines_of(read_file("/var/log/dpkg.log"))) {
      s.dpkg_log_lines += line.find("quillforge-vesk") != std::string::npos;
    }
    return s;
  }
  bool operator==(const SystemState&) const = default;
};

class PackageRelease : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"minisign", "dpkg", "dpkg-deb", "dpkg-shlibdeps", "lintian", "jq"}) {
      if (!installed(tool)) {
        skip_ = std::string(tool) + " is not installed (scripts/setup --tests installs it)";
        return;
      }
    }
    dir_ = fs::temp_directory_path() / ("vesk-package-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "keys");
    auto key =
        run({"minisign", "-G", "-W", "-p", (dir_ / "keys/test.pub").string(), "-s", (dir_ / "keys/test.key").string()});
    ASSERT_EQ(key.status, 0) << key.output;

    config_ = *build_app_config();
    service_ = std::make_unique<fakes::FakeService>();
    auto release = run({std::string(VESK_SOURCE_DIR) + "/scripts/release", "--build-dir", VESK_BUILD_DIR,
                        "--secret-key", (dir_ / "keys/test.key").string(), "--public-key",
                        (dir_ / "keys/test.pub").string(), "--url-base", service_->base_url() + "/releases/", "--notes",
                        "Installs for real.", "--out", (dir_ / "release").string(), "--compress", "gzip"});
    ASSERT_EQ(release.status, 0) << release.output;
    const auto printed = lines_of(release.output);
    ASSERT_GE(printed.size(), 3u) << release.output;
    deb_ = printed[printed.size() - 3];
    manifest_ = read_file(dir_ / "release/latest.json");

    service_->script_always("/vesk/latest.json", {.status = 200, .body = manifest_});
    service_->script_always("/releases/" + fs::path(deb_).filename().string(),
                            {.status = 200,
                             .body = read_file(deb_),
                             .content_type = "application/vnd.debian.binary-package"});
  }
  static void TearDownTestSuite() {
    service_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_FALSE(deb_.empty()) << "the release wasn't made";
  }

  // The program side at the version before the release, trusting the test's key.
  static std::map<std::string, std::string> program_env(const fs::path& home, const std::string& installer) {
    // The whole public key file is passed on; base64 turns its lines into one value fit for an
    // environment variable. The folders named below all lie under `home`, which should come from
    // fresh().
    const std::string pub = read_file(dir_ / "keys/test.pub");
    return {
        {"HOME", (home / "home").string()},
        {"XDG_CONFIG_HOME", (home / "home/.config").string()},
        {"XDG_DATA_HOME", (home / "home/.local/share").string()},
        {"XDG_CACHE_HOME", (home / "home/.cache").string()},
        {"TMPDIR", (home / "tmp").string()},
        {"QUILLFORGE_URL", service_->base_url()},
        {"QUILLFORGE_VESK_HOME", (home / "vesk").string()},
        {"QUILLFORGE_VESK_SECRETS", "file"},
        {"QUILLFORGE_VESK_LOG", "info"},
        {"NO_COLOR", "1"},
        {"ASAN_OPTIONS", "detect_leaks=0"},
        {"VESK_TEST_VERSION", lower_version(config_.version)},
        {"VESK_TEST_UPDATE_KEY", base64(pub)},
        {"VESK_TEST_INSTALLER", installer},
        {"VESK_TEST_STARTS", (home / "starts").string()},
    };
  }
  static std::string base64(const std::string& bytes) {
    // The bytes arrive as the script's $0, so the shell doesn't interpret them. printf adds no
    // newline and -w0 no line breaks. An argument ends at a zero byte, so this suits text only.
    auto r = run({"sh", "-c", "printf %s \"$0\" | base64 -w0", bytes});
    return r.output;
  }
  // Empties the test's folder and makes the subfolders that program_env points HOME, TMPDIR and
  // QUILLFORGE_VESK_HOME at.
  static fs::path fresh(const std::string& name) {
    const fs::path p = dir_ / name;
    fs::remove_all(p);
    for (const char* sub : {"home", "tmp", "vesk"}) fs::create_directories(p / sub);
    return p;
  }

  // Why the suite can't run; empty when it can.
  static inline std::string skip_;
  static inline fs::path dir_;
  static inline AppConfig config_;
  static inline std::unique_ptr<fakes::FakeService> service_;
  // The package's path, set only once the release tool has succeeded.
  static inline std::string deb_;
  static inline std::string manifest_;
};

TEST_F(PackageRelease, PackageHoldsTheProgramAndPassesTheCheckers) {
  const std::string debian_version = [] {
    std::string v = config_.version;
    for (auto& c : v) c = c == '-' ? '~' : c;
    return v;
  }();
  EXPECT_EQ(fs::path(deb_).filename().string().find("quillforge-vesk_" + debian_version + "_"), 0u) << deb_;

  // lintian: an error fails, warnings are shown.
  auto lint = run({"lintian", "--no-tag-display-limit", deb_});
  std::vector<std::string> errors, warnings;
  for (const auto& line : lines_of(lint.output)) {
    if (line.starts_with("E: ")) errors.push_back(line);
    if (line.starts_with("W: ")) warnings.push_back(line);
  }
  for (const auto& w : warnings) std::cout << "lintian " << w << "\n";
  EXPECT_TRUE(errors.empty()) << lint.output;
  EXPECT_NE(lint.status, 2) << lint.output;  // lintian itself failed

  auto field = [&](const char* name) { return run({"dpkg-deb", "-f", deb_, name}).output; };
  EXPECT_EQ(field("Package"), "quillforge-vesk\n");
  EXPECT_EQ(field("Version"), debian_version + "\n");
  const std::string depends = field("Depends");
  for (const char* lib : {"libc6 (", "libgtk-3-0 (", "libwebkit2gtk-4.1-0 (", "libsodium23 (", "libcurl4 ("}) {
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " in " << depends;
  }

  const fs::path tree = dir_ / "unpacked";
  ASSERT_EQ(run({"dpkg-deb", "-x", deb_, tree.string()}).status, 0);
  EXPECT_TRUE(fs::is_regular_file(tree / "usr/bin/quillforge-vesk"));
  EXPECT_EQ(fs::status(tree / "usr/bin/quillforge-vesk").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  const fs::path entry = tree / "usr/share/applications/quillforge-vesk.desktop";
  const std::string entry_text = read_file(entry);
  EXPECT_NE(entry_text.find("\nMimeType=x-scheme-handler/quillforge-vesk;\n"), std::string::npos) << entry_text;
  EXPECT_NE(entry_text.find("\nExec=/usr/bin/quillforge-vesk %u\n"), std::string::npos) << entry_text;
  EXPECT_NE(entry_text.find("\nIcon=quillforge-vesk\n"), std::string::npos) << entry_text;
  auto desktop = run({"desktop-file-validate", entry.string()});
  EXPECT_EQ(desktop.status, 0) << desktop.output;

  // One icon for every size the configuration lists, at its size.
  for (const auto& [dir, size] : {std::pair{"32x32", 32}, std::pair{"128x128", 128}, std::pair{"128x128@2", 256}}) {
    const std::string png = read_file(tree / "usr/share/icons/hicolor" / dir / "apps/quillforge-vesk.png");
    ASSERT_GE(png.size(), 24u) << dir;
    const auto be32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
      return static_cast<int>(v);
    };
    EXPECT_EQ(be32(16), size) << dir;
    EXPECT_EQ(be32(20), size) << dir;
  }
  // The scalable mark that scripts/make-icons writes, under the theme's name.
  const std::string svg = read_file(fs::path(VESK_SOURCE_DIR) / "desktop/icons/quillforge-vesk.svg");
  ASSERT_FALSE(svg.empty());
  EXPECT_EQ(read_file(tree / "usr/share/icons/hicolor/scalable/apps/quillforge-vesk.svg"), svg);

  const fs::path metainfo = tree / "usr/share/metainfo" / (config_.identifier + ".metainfo.xml");
  const std::string meta = read_file(metainfo);
  EXPECT_NE(meta.find("<release version=\"" + config_.version + "\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("<launchable type=\"desktop-id\">quillforge-vesk.desktop</launchable>"), std::string::npos);
  if (installed("appstreamcli")) {
    auto valid = run({"appstreamcli", "validate", "--no-net", metainfo.string()});
    EXPECT_EQ(valid.status, 0) << valid.output;
  }

  // The manifest offers exactly this file, signed for this version under its name.
  EXPECT_NE(manifest_.find("\"version\": \"" + config_.version + "\""), std::string::npos) << manifest_;
  EXPECT_NE(manifest_.find("\"" + std::string(update_target()) + "\""), std::string::npos) << manifest_;
  const std::string sig = read_file(deb_ + ".minisig");
  EXPECT_NE(sig.find("\tfile:" + fs::path(deb_).filename().string() + "\tversion:" + config_.version + "\n"),
            std::string::npos)
      << sig;
}

// The same commit makes the same bytes, however often and whenever it is packaged: the release
// date in the AppStream data and the changelog's date are the commit's, not the build's.
TEST_F(PackageRelease, SameCommitMakesTheSameBytesDatedByTheCommit) {
  const std::string source = VESK_SOURCE_DIR;
  auto commit = run({"git", "-C", source, "log", "-1", "--format=%ct"});
  ASSERT_EQ(commit.status, 0) << commit.output;
  const std::string epoch = commit.output.substr(0, commit.output.find('\n'));
  auto day = run({"date", "-u", "-d", "@" + epoch, "+%Y-%m-%d"});
  auto stamp = run({"date", "-uR", "-d", "@" + epoch});
  ASSERT_EQ(day.status, 0);
  ASSERT_EQ(stamp.status, 0);

  std::vector<std::string> debs;
  for (const char* out : {"again-1", "again-2"}) {
    auto made = run({source + "/scripts/package", "--build-dir", VESK_BUILD_DIR, "--out", (dir_ / out).string(),
                     "--compress", "gzip"});
    ASSERT_EQ(made.status, 0) << made.output;
    debs.push_back(lines_of(made.output).back());
  }
  for (const auto& deb : debs) {
    EXPECT_EQ(run({"cmp", deb_, deb}).status, 0) << deb << " differs from " << deb_;
  }

  const fs::path tree = dir_ / "dated";
  ASSERT_EQ(run({"dpkg-deb", "-x", deb_, tree.string()}).status, 0);
  const std::string meta = read_file(tree / "usr/share/metainfo" / (config_.identifier + ".metainfo.xml"));
  EXPECT_NE(meta.find("date=\"" + day.output.substr(0, 10) + "\""), std::string::npos) << meta;
  auto changelog = run({"sh", "-c", "gzip -dc \"$0\"", (tree / "usr/share/doc/quillforge-vesk/changelog.gz").string()});
  EXPECT_NE(changelog.output.find("  " + stamp.output), std::string::npos) << changelog.output;
}

TEST_F(PackageRelease, UpdateInstallsThroughDpkgIntoAThrowAwayRoot) {
  const fs::path t = fresh("install");
  for (const char* sub : {"root", "admin/updates", "admin/info", "admin/triggers"}) fs::create_directories(t / sub);
  std::ofstream(t / "admin/status").close();
  const std::string installer = "dpkg\t--instdir=" + (t / "root").string() + "\t--admindir=" + (t / "admin").string() +
                                "\t--log=" + (t / "dpkg.log").string() +
                                "\t--force-depends\t--force-not-root\t-i\t{package}";
  const SystemState before = SystemState::now();

  // The program runs with --version among its arguments: the installed program that takes its
  // place with the same arguments then says its version (the release's) and ends, no display
  // needed.
  auto env = program_env(t, installer);
  env["VESK_TEST_INSTALLED"] = (t / "root/usr/bin/quillforge-vesk").string();
  auto program = run({VESK_STAND_IN, "--background", "--version"}, env);

  // Found, offered in the tray, chosen, installed, and the installed program started in its
  // place: it printed the release's version and ended with 0.
  EXPECT_EQ(program.status, 0) << program.output;
  EXPECT_NE(program.output.find("downloaded update " + config_.version), std::string::npos) << program.output;
  EXPECT_NE(program.output.find("tray offers: Install update " + config_.version), std::string::npos) << program.output;
  EXPECT_EQ(program.output.find("update install:"), std::string::npos) << program.output;
  EXPECT_NE(program.output.find("starting the installed program " + env["VESK_TEST_INSTALLED"]), std::string::npos)
      << program.output;
  EXPECT_TRUE(program.output.ends_with("\n" + config_.product_name + " " + config_.version + "\n")) << program.output;
  EXPECT_EQ(lines_of(read_file(t / "starts")).size(), 1u) << "the old program started again";

  // The package really is installed in the throw-away root, at the release's version.
  const std::string status = read_file(t / "admin/status");
  EXPECT_NE(status.find("Package: quillforge-vesk\nStatus: install ok installed\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nVersion: " + run({"dpkg-deb", "-f", deb_, "Version"}).output), std::string::npos) << status;
  // Every file as the package's checksums say (dpkg --verify is silent when all match).
  auto verified = run({"dpkg", "--instdir=" + (t / "root").string(), "--admindir=" + (t / "admin").string(), "--verify",
                       "quillforge-vesk"});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "");
  EXPECT_TRUE(fs::is_regular_file(t / "root/usr/bin/quillforge-vesk"));
  EXPECT_NE(read_file(t / "root/usr/share/applications/quillforge-vesk.desktop").find("MimeType=x-scheme-handler/"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(t / "root/usr/share/icons/hicolor/128x128/apps/quillforge-vesk.png"));
  EXPECT_TRUE(fs::exists(t / "root/usr/share/metainfo" / (config_.identifier + ".metainfo.xml")));
  auto listed = run({"dpkg-query", "--admindir=" + (t / "admin").string(), "-L", "quillforge-vesk"});
  EXPECT_NE(listed.output.find("/usr/bin/quillforge-vesk\n"), std::string::npos) << listed.output;

  // The private folder the file was handed over in is gone; nothing of the machine changed.
  EXPECT_TRUE(fs::is_empty(t / "tmp"));
  EXPECT_TRUE(SystemState::now() == before);
}

TEST_F(PackageRelease, FailedInstallIsLoggedOnceAndRestartsWithTheSameArguments) {
  struct Case {
    std::string what;
    std::string installer;  // the command, arguments apart by tabs
    std::string reason;     // what "update install: " is followed by
  };
  const fs::path bin = dir_ / "fail-bin";
  fs::create_directories(bin);
  // pkexec ends with 126 when the user dismisses the desktop's prompt.
  const fs::path pkexec = bin / "pkexec";
  std::ofstream(pkexec) << "#!/bin/sh\nexit 126\n";
  fs::permissions(pkexec, fs::perms::owner_all);
  const std::string missing = (dir_ / "no-such-installer").string();
  const Case cases[] = {
      {"installer missing", missing + "\t{package}",
       "the installer " + missing + " can't be started: No such file or directory"},
      {"prompt dismissed", pkexec.string() + "\t--disable-internal-agent\t/usr/bin/apt-get\tinstall\t-y\t{package}",
       "the request for the administrator's rights was dismissed"},
  };
  for (const auto& c : cases) {
    const fs::path t = fresh("fail");

    auto program = run({VESK_STAND_IN, "--background", "quillforge-vesk://open"}, program_env(t, c.installer));

    // The restarted program (the same process, started anew) counted a second start and ended.
    EXPECT_EQ(program.status, 3) << c.what << "\n" << program.output;
    const auto starts = lines_of(read_file(t / "starts"));
    ASSERT_EQ(starts.size(), 2u) << c.what << "\n" << program.output;
    EXPECT_EQ(starts[0], std::string(VESK_STAND_IN) + "\t--background\tquillforge-vesk://open") << c.what;
    EXPECT_EQ(starts[1], starts[0]) << c.what;

    std::vector<std::string> warnings;
    for (const auto& line : lines_of(program.output)) {
      if (line.find("update install: ") != std::string::npos) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1u) << c.what << "\n" << program.output;
    EXPECT_NE(warnings[0].find("update install: " + c.reason), std::string::npos) << c.what << ": " << warnings[0];
    EXPECT_NE(program.output.find("restarting"), std::string::npos) << c.what;
    EXPECT_TRUE(fs::is_empty(t / "tmp")) << c.what;
  }
}

}  // namespace
}  // namespace vesk::desktop
