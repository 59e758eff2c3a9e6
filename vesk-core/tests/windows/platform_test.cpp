// The Windows platform layer against Wine's real known folders, environment, registry,
// process creation and shell.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "platform/host_name.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/shell.hpp"
#include "platform/utf.hpp"
#include "platform/win32_windows.hpp"
#include "test_support.hpp"

namespace platform = vesk::platform;
namespace win32 = vesk::platform::win32;
using vesk::wintest::ScratchKey;
using vesk::wintest::TempDir;

namespace {

// Gives paths in the form that the expected texts and the failure messages use.
std::string utf8(const std::filesystem::path& p) { return platform::utf8_of(p); }

}  // namespace

TEST(WindowsKnownFolders, AllFourResolveToExistingFolders) {
  const auto folders = platform::known_folders();
  for (const auto* folder :
       {&folders.roaming_app_data, &folders.local_app_data, &folders.profile, &folders.downloads}) {
    // Each folder is optional, so this has to stop the test before the value is read.
    ASSERT_TRUE(folder->has_value());
    EXPECT_TRUE((*folder)->is_absolute()) << utf8(**folder);
  }
  // Roaming and local data live under the profile, as Windows lays them out.
  const std::string profile = utf8(*folders.profile);
  // A comparison of text, so both paths must spell the profile the same way, letter case included.
  EXPECT_TRUE(utf8(*folders.roaming_app_data).starts_with(profile));
  EXPECT_TRUE(utf8(*folders.local_app_data).starts_with(profile));
  // Two different folders, which a lookup that used one identifier for both would fail.
  EXPECT_NE(folders.roaming_app_data, folders.local_app_data);
  EXPECT_TRUE(std::filesystem::is_directory(*folders.profile));
}

TEST(WindowsEnvironment, ReadsVariablesAsUtf8) {
  // The last character is a surrogate pair in UTF-16 and four bytes in UTF-8, so converting unit
  // by unit would break it.
  ASSERT_TRUE(SetEnvironmentVariableW(L"VESK_ENV_TEST", L"Gr\u00fc\u00dfe \U0001F5A8"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"VESK_ENV_EMPTY", L""));
  EXPECT_EQ(platform::get_env("VESK_ENV_TEST"),
            "Gr\xc3\xbc\xc3\x9f"
            "e \xf0\x9f\x96\xa8");
  // Names are case-insensitive on Windows.
  EXPECT_EQ(platform::get_env("vesk_env_test"), platform::get_env("VESK_ENV_TEST"));
  // Set but empty and never set are different answers. Windows returns a length of 0 for both, and
  // only the last error tells them apart.
  EXPECT_EQ(platform::get_env("VESK_ENV_EMPTY"), "");
  EXPECT_EQ(platform::get_env("VESK_ENV_NEVER_SET"), std::nullopt);
  // A value longer than the first buffer.
  const std::wstring long_value(5000, L'v');
  ASSERT_TRUE(SetEnvironmentVariableW(L"VESK_ENV_LONG", long_value.c_str()));
  EXPECT_EQ(platform::get_env("VESK_ENV_LONG"), std::string(5000, 'v'));

  const auto env = platform::current_environment();
  ASSERT_TRUE(env.contains("VESK_ENV_TEST"));
  EXPECT_EQ(env.at("VESK_ENV_TEST"), *platform::get_env("VESK_ENV_TEST"));
  // A value with an unpaired surrogate is not text and is left out.
  const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xDC00), L'\0'};
  // Windows takes any 16-bit units as a value, so setting it succeeds; reading it as text is what
  // fails.
  ASSERT_TRUE(SetEnvironmentVariableW(L"VESK_ENV_BAD", bad));
  EXPECT_FALSE(platform::current_environment().contains("VESK_ENV_BAD"));
  EXPECT_EQ(platform::get_env("VESK_ENV_BAD"), std::nullopt);
  // The variables belong to the whole process, and later tests and the children they start would
  // see them.
  for (auto name : {L"VESK_ENV_TEST", L"VESK_ENV_EMPTY", L"VESK_ENV_LONG", L"VESK_ENV_BAD"}) {
    SetEnvironmentVariableW(name, nullptr);
  }
}

// The two names are compared with each other and not with a fixed text, so the test runs on a
// machine of any name.
TEST(WindowsHostName, MatchesTheComputerName) {
  const auto dns = platform::dns_host_name();
  const auto physical = platform::physical_dns_host_name();
  ASSERT_TRUE(dns.has_value());
  ASSERT_TRUE(physical.has_value());
  EXPECT_FALSE(dns->empty());
  EXPECT_EQ(*dns, *physical);
}

TEST(WindowsRegistry, ReadsKeysSubkeysAndTypedValues) {
  const std::wstring base = L"Software\\VeskTest\\RegistryView";
  ScratchKey scratch(HKEY_CURRENT_USER, base);
  using vesk::wintest::set_raw_value;
  using vesk::wintest::set_text_value;
  // A null name stands for the key's default value, which is read back below under the empty name.
  ASSERT_TRUE(set_text_value(HKEY_CURRENT_USER, base, nullptr, L"default value"));
  ASSERT_TRUE(set_text_value(HKEY_CURRENT_USER, base, L"Text", L"Caf\u00e9"));
  ASSERT_TRUE(set_text_value(HKEY_CURRENT_USER, base, L"Expand", L"%ProgramFiles%\\x", REG_EXPAND_SZ));
  // The text ends in three NULs, all of them counted in the size passed. Reading it as text has to
  // drop them all and give "ab".
  const wchar_t nuls[] = {L'a', L'b', L'\0', L'\0', L'\0'};
  ASSERT_TRUE(set_raw_value(HKEY_CURRENT_USER, base, L"Nuls", REG_SZ, nuls, sizeof nuls));
  const DWORD number = 7;
  ASSERT_TRUE(set_raw_value(HKEY_CURRENT_USER, base, L"Number", REG_DWORD, &number, sizeof number));
  // Typed as text but three bytes long, which is no whole number of UTF-16 units. It has no text,
  // yet its type and its three bytes can still be read.
  const unsigned char odd[] = {'a', 0, 'b'};
  ASSERT_TRUE(set_raw_value(HKEY_CURRENT_USER, base, L"Odd", REG_SZ, odd, sizeof odd));
  // Large enough to show that a big value comes back whole; its size is compared below.
  const std::vector<unsigned char> big(70000, 0x41);
  ASSERT_TRUE(set_raw_value(HKEY_CURRENT_USER, base, L"Big", REG_BINARY, big.data(), static_cast<DWORD>(big.size())));
  // Each subkey stores its own name as a value, so the walk below can tell that it opened the one
  // it asked for.
  for (auto name : {L"Alpha", L"Beta", L"Gamma \u00e9"}) {
    ASSERT_TRUE(set_text_value(HKEY_CURRENT_USER, base + L"\\" + name, L"Name", name));
  }

  const auto registry = platform::system_registry();
  auto key = registry->open(platform::RegistryRoot::current_user, win32::u16_of(base));
  ASSERT_TRUE(key.has_value()) << key.error().message();
  const auto& k = **key;

  // No text means that the value exists but can't be read as text; its type is checked all the
  // same.
  struct ValueCase {
    std::u16string name;
    std::optional<std::string> text;
    std::uint32_t type;
  };
  const std::vector<ValueCase> cases = {
      {u"", "default value", REG_SZ},
      {u"Text", "Caf\xc3\xa9", REG_SZ},
      {u"text", "Caf\xc3\xa9", REG_SZ},  // value names ignore letter case
      {u"Expand", "%ProgramFiles%\\x", REG_EXPAND_SZ},
      {u"Nuls", "ab", REG_SZ},
      {u"Number", std::nullopt, REG_DWORD},
      {u"Odd", std::nullopt, REG_SZ},
      {u"Big", std::nullopt, REG_BINARY},
  };
  for (const auto& c : cases) {
    auto v = k.value(c.name);
    ASSERT_TRUE(v.has_value()) << platform::utf8_lossy(c.name);
    EXPECT_EQ(v->type, c.type) << platform::utf8_lossy(c.name);
    EXPECT_EQ(platform::registry_text(*v), c.text) << platform::utf8_lossy(c.name);
  }
  // The raw data keeps its full length even where there is no text.
  EXPECT_EQ(k.value(u"Big")->data.size(), big.size());
  EXPECT_EQ(k.value(u"Odd")->data.size(), 3u);
  auto missing = k.value(u"Missing");
  ASSERT_FALSE(missing.has_value());
  // The Windows code is compared with the portable condition, so the test doesn't depend on the
  // exact number.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  auto count = k.subkey_count();
  ASSERT_TRUE(count.has_value());
  // Asserted, because the walk below takes its bounds from this count.
  ASSERT_EQ(*count, 3u);
  std::vector<std::u16string> names;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = k.subkey_name(i);
    ASSERT_TRUE(name.has_value());
    names.push_back(*name);
    auto sub = k.open_subkey(*name);
    ASSERT_TRUE(sub.has_value());
    EXPECT_EQ(platform::registry_text(*(*sub)->value(u"Name")), platform::utf8_lossy(*name));
  }
  // The names were created in alphabetical order, so the expected list fits both orders.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"Beta", u"Gamma \u00e9"}));
  // Past the last subkey the enumeration fails: that is where a walk stops.
  EXPECT_FALSE(k.subkey_name(*count).has_value());

  EXPECT_FALSE(k.open_subkey(u"Nope").has_value());
  // Looks under the machine's root, so the second root is used at least once.
  EXPECT_FALSE(registry->open(platform::RegistryRoot::local_machine, u"Software\\VeskTest\\None").has_value());
  // A path spanning several levels opens in one call.
  EXPECT_TRUE(registry->open(platform::RegistryRoot::current_user, win32::u16_of(base + L"\\Beta")).has_value());
}

namespace {

struct Started {
  std::vector<std::string> lines;
};

// Starts the recording helper, waits for it and returns its lines, or nothing if it didn't start
// or left no record. The command is taken by value because its environment may be changed here.
std::optional<Started> run_recorder(platform::Command command, const TempDir& dir) {
  const auto record = dir.path() / L"record.txt";
  // The path goes into our own environment for a child that inherits it. A child given an
  // environment of its own sees nothing of ours, so the next line puts the path there too.
  SetEnvironmentVariableW(L"VESK_RECORD_FILE", record.c_str());
  if (command.environment) (*command.environment)["VESK_RECORD_FILE"] = utf8(record);
  auto child = platform::start_process(command);
  // Cleared as soon as the child has its copy, before any return.
  SetEnvironmentVariableW(L"VESK_RECORD_FILE", nullptr);
  if (!child) {
    ADD_FAILURE() << "start failed: " << child.error().message();
    return std::nullopt;
  }
  EXPECT_GT((*child)->id(), 0);
  (*child)->wait();
  // Read only after the wait, because the helper writes the file while it runs.
  auto lines = vesk::wintest::read_record(record);
  if (!lines) return std::nullopt;
  return Started{*lines};
}

}  // namespace

TEST(WindowsProcess, PassesArgumentsExactlyWithNullStreamsAndNoWindow) {
  TempDir dir;
  // Windows passes one command line, which the child splits again, so each argument tests a
  // quoting rule. An empty one needs quotes to exist at all. The folder with a space is quoted,
  // and its last backslash must be doubled or it would escape the closing quote. The characters
  // special to a command shell must arrive as they are, since no shell is meant to run.
  const std::vector<std::string> args = {
      "plain",      "",
      "with space", "say \"hi\"",
      "trailing\\", "C:\\Program Files\\Slicer\\",
      "x\\\"y z",   "%PATH%",
      "a&b|c>d",    "\xc3\xa4 \xf0\x9f\x96\xa8",
  };
  platform::Command command{.program = utf8(vesk::wintest::record_args_exe()), .args = args};
  command.no_window = true;
  auto started = run_recorder(command, dir);
  ASSERT_TRUE(started.has_value());
  const auto& lines = started->lines;
  // Three lines of state, the program and the ten arguments make 14. A lost or split argument
  // changes the count before the texts are compared.
  ASSERT_EQ(lines.size(), 3 + 1 + args.size());
  // The null device is a character device; all three streams point at it.
  EXPECT_EQ(lines[0], "stdin=2 stdout=2 stderr=2");
  EXPECT_EQ(lines[1], "console=0");
  EXPECT_EQ(lines[2], "probe=<unset>");
  // The program's name arrives as it was given.
  EXPECT_EQ(lines[3], command.program);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(lines[4 + i], args[i]) << "argument " << i;
}

TEST(WindowsProcess, ChildGetsTheGivenEnvironmentOrInheritsOurs) {
  TempDir dir;
  const std::string exe = utf8(vesk::wintest::record_args_exe());
  ASSERT_TRUE(SetEnvironmentVariableW(L"VESK_RECORD_PROBE", L"inherited"));
  {
    // Without an environment in the command the child gets ours, with the probe set above.
    auto started = run_recorder({.program = exe}, dir);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->lines.at(2), "probe=inherited");
  }
  // Both runs write to the same file, so the first record must go or the second check could read
  // it.
  std::filesystem::remove(dir.path() / L"record.txt");
  {
    platform::Command command{.program = exe};
    // Starts from a full copy, so the child still has the system's variables; only the probe
    // differs.
    command.environment = platform::current_environment();
    command.environment->erase("VESK_RECORD_PROBE");
    // The spelling differs from the one the child asks for, and the child finds it because Windows
    // ignores case in names. The old spelling was erased first, so there is only one such variable
    // to find.
    command.environment->emplace("Vesk_Record_Probe", "given \xc3\xa9");
    auto started = run_recorder(command, dir);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->lines.at(2), "probe=given \xc3\xa9");
  }
  SetEnvironmentVariableW(L"VESK_RECORD_PROBE", nullptr);
}

TEST(WindowsProcess, StartFailuresGiveTheSystemError) {
  TempDir dir;
  // Both the folder and the program are missing, so either of the two system errors is right.
  const auto missing =
      platform::start_process({.program = utf8(dir.path() / L"gone" / L"prusa-slicer.exe"), .args = {"x.3mf"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error() == std::errc::no_such_file_or_directory ||
              missing.error().value() == ERROR_PATH_NOT_FOUND)
      << missing.error().message();
  EXPECT_FALSE(missing.error().message().empty());

  // A bare name is looked up on the search path only, never in the current folder.
  vesk::wintest::touch(dir.path() / L"vesk-not-on-path.exe");
  // The current folder belongs to the whole process. It is put back right after the start and
  // before the assertions, as a failed one would leave the test in the temporary folder.
  wchar_t old_cwd[MAX_PATH * 4];
  GetCurrentDirectoryW(MAX_PATH * 4, old_cwd);
  SetCurrentDirectoryW(dir.path().c_str());
  const auto bare = platform::start_process({.program = "vesk-not-on-path"});
  SetCurrentDirectoryW(old_cwd);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error(), std::errc::no_such_file_or_directory);

  // A quote can't be part of a Windows file name, and the start of a command line has no way to
  // escape one.
  EXPECT_FALSE(platform::start_process({.program = "a\"b"}).has_value());
  // The command line ends at its first NUL, so the argument would reach the child as "a"; the
  // start is refused instead.
  EXPECT_FALSE(
      platform::start_process({.program = utf8(vesk::wintest::record_args_exe()), .args = {std::string("a\0b", 3)}})
          .has_value());
}

TEST(WindowsProcess, BareNameIsFoundOnTheSearchPath) {
  TempDir dir;
  const auto copy = dir.path() / L"vesk-recorder.exe";
  // A copy under a name of its own, so that only this folder can provide it.
  std::filesystem::copy_file(vesk::wintest::record_args_exe(), copy);
  platform::Command command{.program = "vesk-recorder", .args = {"one"}};
  // The folder is on the path only in the child's environment and not in ours, so the search has
  // to use the one in the command. The entry before it holds no match, so the search also has to
  // go on past a miss.
  command.environment = platform::current_environment();
  (*command.environment)["PATH"] = "C:\\nowhere;" + utf8(dir.path());
  auto started = run_recorder(command, dir);
  ASSERT_TRUE(started.has_value());
  // The child sees the bare name it was started by, without the folder or the .exe that the search
  // added.
  EXPECT_EQ(started->lines.at(3), "vesk-recorder");
  EXPECT_EQ(started->lines.at(4), "one");
}

TEST(WindowsShell, DefaultActionGetsTheTargetUnchanged) {
  // A custom-scheme handler registered for the machine, pointing at the recording helper.
  const std::wstring scheme = L"vesk-test-scheme";
  ScratchKey handler(HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + scheme);
  // The shell puts the target in place of %1. The quotes keep the program's path and the target
  // whole if they hold spaces.
  const std::wstring command = L"\"" + vesk::wintest::record_args_exe().wstring() + L"\" \"%1\"";
  // The presence of this value, even empty, is what marks the key as a handler for links.
  ASSERT_TRUE(vesk::wintest::set_text_value(HKEY_LOCAL_MACHINE, handler.path(), L"URL Protocol", L""));
  ASSERT_TRUE(
      vesk::wintest::set_text_value(HKEY_LOCAL_MACHINE, handler.path() + L"\\shell\\open\\command", nullptr, command));

  TempDir dir;
  const auto record = dir.path() / L"record.txt";
  ASSERT_TRUE(SetEnvironmentVariableW(L"VESK_RECORD_FILE", record.c_str()));
  // The escapes and the & would show a link that was decoded, expanded or cut on its way to the
  // handler.
  const std::string link = "vesk-test-scheme://import-file?path=C%3A%5CUsers%5Ca%20b%5Cx.3mf&name=x.3mf&version=1.0.0";
  auto opened = platform::open_with_shell(link);
  SetEnvironmentVariableW(L"VESK_RECORD_FILE", nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto lines = vesk::wintest::read_record(record);
  ASSERT_TRUE(lines.has_value());
  // Three lines of state, the program and the link as a single argument.
  ASSERT_EQ(lines->size(), 5u);
  EXPECT_EQ(lines->at(4), link);
}

TEST(WindowsShell, FileWithoutAssociationGivesTheWindowsErrorText) {
  TempDir dir;
  // An extension made up for the test, so that no program is registered for it.
  const auto file = dir.path() / L"job.vesk-no-such-type";
  vesk::wintest::touch(file);
  auto opened = platform::open_with_shell(utf8(file));
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().empty());
  // Windows ends its system messages with a line break, which mustn't be left in the text shown to
  // a user.
  EXPECT_NE(opened.error().back(), '\n');
}
