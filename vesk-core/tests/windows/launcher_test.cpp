// The launcher's Windows side: a found slicer is started with the file as its one argument,
// no console window and null standard streams; a missing one gives the system's text.
#include <windows.h>

#include <gtest/gtest.h>

#include "launcher.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

namespace launcher = vesk::launcher;
namespace platform = vesk::platform;
using vesk::api::Slicer;
using vesk::wintest::TempDir;

TEST(WindowsLauncher, OpensTheFileInTheSlicer) {
  TempDir dir;
  const auto record = dir.path() / L"record.txt";
  // The spaces and the é would show a path that was split into several arguments or lost
  // characters on the way.
  const auto job = dir.path() / L"jobs" / L"a b" / L"Benchy \u00e9.3mf";
  vesk::wintest::touch(job);
  // The recording helper takes the slicer's place and writes down how it was started.
  const launcher::FoundSlicer slicer{launcher::Executable{vesk::wintest::record_args_exe()}, Slicer::orcaslicer};
  const launcher::LaunchContext context{platform::known_folders(), platform::current_environment()};
  // Outside an AppImage the child inherits the program's own environment.
  ASSERT_TRUE(SetEnvironmentVariableW(L"VESK_RECORD_FILE", record.c_str()));
  const auto opened = launcher::open_in_slicer(job, slicer, context);
  // Cleared before the first assertion, which may leave the test, so that no later child inherits
  // the path.
  SetEnvironmentVariableW(L"VESK_RECORD_FILE", nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const auto lines = vesk::wintest::read_record(record);
  ASSERT_TRUE(lines.has_value());
  // Three lines of state, the program itself and the file. A path split at its space would add
  // lines.
  ASSERT_EQ(lines->size(), 5u);
  // Type 2 is a character device, which the null device is.
  EXPECT_EQ(lines->at(0), "stdin=2 stdout=2 stderr=2");
  EXPECT_EQ(lines->at(1), "console=0");
  EXPECT_EQ(lines->at(4), platform::utf8_of(job));
}

TEST(WindowsLauncher, MissingExecutableNamesTheSlicerAndTheSystemError) {
  TempDir dir;
  // The folder is missing as well as the program, so Windows may report either the path or the
  // file as not found; both texts are accepted.
  const auto gone = dir.path() / L"PrusaSlicer" / L"prusa-slicer.exe";
  const launcher::FoundSlicer slicer{launcher::Executable{gone}, Slicer::prusaslicer};
  const auto result = launcher::open_in_slicer(dir.path() / L"x.3mf", slicer, {platform::known_folders(), {}});
  ASSERT_FALSE(result.has_value());
  const std::string system_text = std::error_code(ERROR_PATH_NOT_FOUND, std::system_category()).message();
  const std::string file_text = std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()).message();
  EXPECT_TRUE(result.error() == "couldn't open PrusaSlicer: " + system_text ||
              result.error() == "couldn't open PrusaSlicer: " + file_text)
      << result.error();
}

TEST(WindowsLauncher, NewCommandAsksForNoConsoleWindow) {
  const auto command = launcher::new_command("C:\\Apps\\slicer.exe", {{"PATH", "C:\\Windows"}});
  EXPECT_TRUE(command.no_window);
  // The environment handed in is not copied into the command, so the child inherits the program's
  // own.
  EXPECT_EQ(command.environment, std::nullopt);
}
