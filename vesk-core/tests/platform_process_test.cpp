#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/host_name.hpp"
#include "platform/process.hpp"
#include "platform_test_util.hpp"

namespace vesk::platform {
namespace {

using testutil::TempDir;

TEST(StartProcess, ExactArgumentsNullStreamsAndNothingElseInherited) {
  TempDir dir;
  auto script = dir / "recorder";
  auto record = dir / "record";
  testutil::write_recorder(script, record);

  // Arguments that a shell would split, expand or redirect arrive as they are.
  Command cmd{script.string(), {"two words", "$HOME", "; rm -rf x", "", "a'b\"c", "-x"}};
  auto child = start_process(cmd);
  ASSERT_TRUE(child) << child.error().message();
  // Read before wait(), since a child that has been waited for reports -1.
  long pid = (*child)->id();
  (*child)->wait();
  EXPECT_EQ((*child)->id(), -1);

  auto text = testutil::wait_for_file(record);
  ASSERT_TRUE(text);
  auto r = testutil::parse_record(*text);
  // The script's own process id equals the child's, so no shell or helper process stands in
  // between.
  EXPECT_EQ(r.pid, pid);
  EXPECT_EQ(r.args, cmd.args);
  // One entry for each descriptor from 0 to 9; an empty text means that it was not open in the
  // child.
  ASSERT_EQ(r.fds.size(), 10u);
  EXPECT_EQ(r.fds[0], "/dev/null");
  EXPECT_EQ(r.fds[1], "/dev/null");
  EXPECT_EQ(r.fds[2], "/dev/null");
  // Nothing of ours beyond the three streams (the shell keeps its script at fd 10 or above).
  for (int fd = 3; fd < 10; ++fd) EXPECT_EQ(r.fds[static_cast<std::size_t>(fd)], "") << "fd " << fd;
  EXPECT_TRUE(testutil::wait_until_gone(r.pid));
}

TEST(StartProcess, EnvironmentReplacedOrInherited) {
  TempDir dir;
  auto script = dir / "recorder";
  testutil::write_recorder(script, dir / "r1");
  // A given environment replaces the inherited one entirely, so the child must see these two
  // variables and nothing else of ours.
  Command own{script.string(), {}, Environment{{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}}};
  auto c1 = start_process(own);
  ASSERT_TRUE(c1);
  (*c1)->wait();
  auto r1 = testutil::parse_record(*testutil::wait_for_file(dir / "r1"));
  std::sort(r1.env.begin(), r1.env.end());
  // sh adds PWD of its own.
  std::erase_if(r1.env, [](const std::string& e) { return e.starts_with("PWD="); });
  EXPECT_EQ(r1.env, (std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"}));

  // Rewrites the same script to record into r2. The first child has already been waited for, so it
  // no longer needs the old text.
  testutil::write_recorder(script, dir / "r2");
  ::setenv("VESK_PROCESS_TEST_MARK", "inherited", 1);
  // The mark is set only while the child is being started, so finding it in the record shows that
  // the environment was taken from this process at that moment.
  auto c2 = start_process(Command{script.string(), {}});
  ::unsetenv("VESK_PROCESS_TEST_MARK");
  ASSERT_TRUE(c2);
  (*c2)->wait();
  auto r2 = testutil::parse_record(*testutil::wait_for_file(dir / "r2"));
  EXPECT_NE(std::find(r2.env.begin(), r2.env.end(), "VESK_PROCESS_TEST_MARK=inherited"), r2.env.end());
}

TEST(StartProcess, BareNameUsesSearchPath) {
  TempDir dir;
  testutil::write_recorder(dir / "vesk-test-tool", dir / "record");
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  // The name has no slash, so it is looked up in this process's PATH. PATH is put back before the
  // assertion, so a failed start cannot leave the temporary folder in it for later tests.
  auto child = start_process(Command{"vesk-test-tool", {"file.3mf"}});
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(child) << child.error().message();
  (*child)->wait();
  auto r = testutil::parse_record(*testutil::wait_for_file(dir / "record"));
  EXPECT_EQ(r.args, std::vector<std::string>{"file.3mf"});
}

TEST(StartProcess, FailuresAreTheSystemsErrors) {
  TempDir dir;
  testutil::write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    const char* what;
    std::string program;
    std::errc want;
  };
  // Each failure must come back from start_process itself, as an error code instead of a child
  // that exits at once. An empty program name counts as a missing file.
  const Case cases[] = {
      {"missing path", (dir / "missing").string(), std::errc::no_such_file_or_directory},
      {"missing bare name", "vesk-no-such-program-here", std::errc::no_such_file_or_directory},
      {"not executable", (dir / "not-executable").string(), std::errc::permission_denied},
      {"empty program", "", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    auto r = start_process(Command{c.program, {"x"}});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what << ": " << r.error().message();
  }
  EXPECT_EQ(start_process(Command{(dir / "missing").string()}).error().message(), "No such file or directory");
  // A failed start must leave no unreaped child behind, whichever of the cases it was.
  EXPECT_TRUE(testutil::zombie_children().empty());
}

TEST(HostNames, MatchTheSystemsNames) {
  // One byte longer than the size passed to gethostname and zeroed, so the name is terminated even
  // at full length.
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(buf, HOST_NAME_MAX), 0);
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(dns_host_name(), std::string(buf));
  EXPECT_EQ(physical_dns_host_name(), std::string(u.nodename));
}

// The system's host name is any bytes; a name that isn't valid UTF-8 counts as one that can't be
// read, so the device name falls back instead of carrying raw bytes into the service's JSON.
TEST(HostNames, NotValidTextIsNoName) {
  if (::geteuid() != 0) GTEST_SKIP() << "a UTS namespace of the test's own needs root";
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWUTS) != 0) std::_Exit(2);
        const std::string latin1 = "Caf\xE9";
        if (::sethostname(latin1.data(), latin1.size()) != 0) std::_Exit(2);
        std::_Exit(!dns_host_name() && !physical_dns_host_name() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "")
      << "exit 2: no UTS namespace could be made";
}

}  // namespace
}  // namespace vesk::platform
