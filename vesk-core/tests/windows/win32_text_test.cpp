// Text conversion, command-line quoting and the verbatim prefix, checked against the real
// Windows parsers under Wine.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32_windows.hpp"

namespace win32 = vesk::platform::win32;

namespace {

// Returns an empty vector when the parse fails, so the caller's size check reports it.
std::vector<std::wstring> parse_with_shell(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  // The pointer array and its strings are one allocation, so a single LocalFree releases both, and
  // only after the strings are copied into `out`.
  LocalFree(argv);
  return out;
}

}  // namespace

TEST(Win32Quoting, RoundTripsThroughCommandLineToArgvW) {
  const std::vector<std::wstring> cases = {
      L"plain",
      L"",
      L"with space",
      L"tab\there",
      L"say \"hi\"",
      L"\"",
      L"trailing\\",
      L"C:\\Program Files\\Slicer\\",
      L"C:\\dir with space\\\\",
      L"back\\\\\"quote",
      L"\\\\server\\share\\file.3mf",
      L"x\\\"y z",
      L"\u00e4\u00f6\u00fc \U0001F5A8",
  };
  // Every case as its own argument after a program name, all in one command line.
  std::wstring line = L"\"C:\\Program Files\\app.exe\"";
  for (const auto& arg : cases) {
    // The separator is added here because append_quoted_argument appends the argument alone. The
    // empty case must still come out as a quoted pair, or it would vanish and shift all later
    // arguments.
    line.push_back(L' ');
    win32::append_quoted_argument(line, arg);
  }
  const auto argv = parse_with_shell(line);
  // This has to stop the test on a mismatch, since the loop below indexes argv[i + 1] for each
  // case.
  ASSERT_EQ(argv.size(), cases.size() + 1) << std::string(line.begin(), line.end());
  EXPECT_EQ(argv[0], L"C:\\Program Files\\app.exe");
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(argv[i + 1], cases[i]) << "case " << i;
  }
}

TEST(Win32Quoting, LeavesSimpleArgumentsBare) {
  std::wstring line;
  win32::append_quoted_argument(line, L"C:\\a\\b.3mf");
  EXPECT_EQ(line, L"C:\\a\\b.3mf");
  line.clear();
  // The space forces quotes, and the trailing backslash is doubled so that it does not escape the
  // closing quote.
  win32::append_quoted_argument(line, L"a b\\");
  EXPECT_EQ(line, L"\"a b\\\\\"");
}

TEST(Win32Text, ConvertsStrictlyAndLossily) {
  EXPECT_EQ(win32::to_wide("Gr\xc3\xbc\xc3\x9f \xf0\x9f\x96\xa8"), L"Gr\u00fc\u00df \U0001F5A8");
  // The byte 0xFF cannot occur in UTF-8, so the whole conversion yields nullopt.
  EXPECT_EQ(win32::to_wide("bad \xff"), std::nullopt);
  EXPECT_EQ(win32::from_wide_strict(L"\U0001F5A8"), "\xf0\x9f\x96\xa8");
  const std::wstring lone{L'a', static_cast<wchar_t>(0xD800), L'b'};
  EXPECT_EQ(win32::from_wide_strict(lone), std::nullopt);
  // The unpaired surrogate becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split
  // because \xbd followed directly by b would be read as one longer hex escape.
  EXPECT_EQ(win32::from_wide_lossy(lone),
            "a\xef\xbf\xbd"
            "b");
}

TEST(Win32Text, ErrorTextIsTheSystemMessage) {
  const std::string text = win32::error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  // A code without a system message falls back to its decimal value: 0x2FFFFFFF is 805306367.
  EXPECT_EQ(win32::error_text(0x2FFFFFFF), "Windows error code 805306367");
}

TEST(Win32Paths, StripsTheVerbatimPrefixOnlyWhenThePlainFormIsTheSamePath) {
  struct Case {
    std::wstring in;
    std::wstring out;
  };
  // With 300 characters the path exceeds MAX_PATH (260), so its prefix must stay.
  const std::wstring long_name(300, L'a');
  // The prefix turns off Win32 path normalisation. Without it, NUL and com1.txt can name devices,
  // trailing dots are dropped, ".." is resolved and "/" becomes a backslash, so those inputs stay
  // unchanged. The names console and conx merely begin like a device name and lose the prefix.
  const std::vector<Case> cases = {
      {L"\\\\?\\C:\\Users\\a b\\Downloads", L"C:\\Users\\a b\\Downloads"},
      {L"\\\\?\\d:\\", L"d:\\"},
      {L"\\\\?\\C:\\dir\\", L"C:\\dir\\"},
      {L"C:\\plain", L"C:\\plain"},
      {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {L"\\\\?\\C:\\dir\\NUL", L"\\\\?\\C:\\dir\\NUL"},
      {L"\\\\?\\C:\\dir\\com1.txt", L"\\\\?\\C:\\dir\\com1.txt"},
      {L"\\\\?\\C:\\dir\\ends.", L"\\\\?\\C:\\dir\\ends."},
      {L"\\\\?\\C:\\dir\\ends \\x", L"\\\\?\\C:\\dir\\ends \\x"},
      {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
      {L"\\\\?\\C:\\a\\\\b", L"\\\\?\\C:\\a\\\\b"},
      {L"\\\\?\\C:\\a/b", L"\\\\?\\C:\\a/b"},
      {L"\\\\?\\C:\\" + long_name, L"\\\\?\\C:\\" + long_name},
      {L"\\\\?\\Volume{1234}\\x", L"\\\\?\\Volume{1234}\\x"},
      {L"\\\\?\\C:\\console\\conx", L"C:\\console\\conx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win32::strip_verbatim_prefix(c.in), c.out) << std::string(c.in.begin(), c.in.end()).substr(0, 40);
  }
}
