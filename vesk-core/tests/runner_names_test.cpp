#include <gtest/gtest.h>

#include <string>

#include "runner/names.hpp"

namespace vesk::runner {
namespace {

std::string repeat(char c, std::size_t n) { return std::string(n, c); }
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}
std::string cjk(std::size_t n) { return repeat("\xe4\xb8\x80", n); }        // three bytes each
std::string emoji(std::size_t n) { return repeat("\xf0\x9f\x98\x80", n); }  // four bytes each

TEST(SafeFileName, Table) {
  const std::string stem130 = repeat('s', 120);
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "model"},
      {"...", "model"},
      {"   ", "model"},
      {"  ..a:b?.3mf  ", "a_b_.3mf"},
      {"a/b\\c", "a_b_c"},
      {"x.", "x."},
      {"a/b", "a_b"},
      {"\"*<>|", "_____"},
      {std::string("t\x01\x1f\x7f") + "\xc2\x85" + "\xc2\x9f" + "e", "t_____e"},
      // U+00A0 and U+3000 are white space; U+00A0 inside the name stays.
      {"\xc2\xa0"
       "caf\xc3\xa9\xc2\xa0x.3mf\xe3\x80\x80",
       "caf\xc3\xa9\xc2\xa0x.3mf"},
      // Only leading dots go; the trim runs before them.
      {" .hidden.gcode", "hidden.gcode"},
      // 130 characters without a dot: the first 120.
      {repeat('n', 130), repeat('n', 120)},
      // 130 characters ending in ".gcode.3mf": the first 110 of the stem and the whole extension.
      {repeat('g', 120) + ".gcode.3mf", repeat('g', 110) + ".gcode.3mf"},
      // The extension starts at the first ".gcode.3mf", even with dots after it.
      {repeat('k', 118) + ".gcode.3mf.v2", repeat('k', 107) + ".gcode.3mf.v2"},
      // Otherwise at the last dot.
      {repeat('d', 125) + ".a.3mf", repeat('d', 116) + ".3mf"},
      // An extension of 120 characters or more can't stay whole without leaving a hidden name of
      // the extension alone: the start of the name stays instead.
      {"a." + repeat('e', 130), "a." + repeat('e', 118)},
      // Exactly 120 characters stays.
      {repeat('q', 116) + ".3mf", repeat('q', 116) + ".3mf"},
      // Characters, not bytes: 121 two-byte letters are shortened to 120 letters.
      {[] {
         std::string s;
         for (int i = 0; i < 121; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 120; ++i) s += "\xc3\xa9";
         return s;
       }()},
      // A malformed byte becomes U+FFFD instead of passing through.
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      // Bytes count too: a name takes at most 250, so its ".part" name fits in 255.
      {cjk(100) + ".3mf", cjk(82) + ".3mf"},
      {cjk(120), cjk(83)},
      {cjk(90) + ".gcode.3mf", cjk(80) + ".gcode.3mf"},
      {emoji(70) + ".3mf", emoji(61) + ".3mf"},
      // An extension too long in bytes goes the same way as one too long in characters.
      {"a." + cjk(90), "a." + cjk(82)},
      // Exactly 250 bytes stays.
      {repeat('q', 6) + cjk(80) + ".3mf", repeat('q', 6) + cjk(80) + ".3mf"},
  };
  for (const auto& c : cases) {
    const std::string got = safe_file_name(c.in);
    EXPECT_EQ(got, c.out) << "input: " << c.in;
    EXPECT_FALSE(got.starts_with('.')) << "input: " << c.in;
    EXPECT_LE(part_path_for(got).filename().string().size(), 255u) << "input: " << c.in;
  }
}

TEST(PartPath, ReplacesTheExtensionAndNeverEqualsTheTarget) {
  struct Case {
    std::string target;
    std::string part;
  };
  const Case cases[] = {
      {"/j/1/benchy.3mf", "/j/1/benchy.part"},
      {"/j/1/benchy.gcode.3mf", "/j/1/benchy.gcode.part"},
      {"/j/1/benchy", "/j/1/benchy.part"},
      {"/j/1/.rc", "/j/1/.rc.part"},
      {"/j/1/x.", "/j/1/x.part"},
      {"/j/1/x.part", "/j/1/x.part.part"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(part_path_for(c.target).string(), c.part);
  }
}

TEST(TimeLeftText, Table) {
  struct Case {
    std::uint64_t s;
    const char* text;
  };
  const Case cases[] = {
      {0, "under a minute"}, {59, "under a minute"}, {60, "1 min"},
      {61, "1 min"},         {3599, "59 min"},       {3600, "1 h"},
      {3659, "1 h"},         {3660, "1 h 1 min"},    {7199, "1 h 59 min"},
      {7230, "2 h"},         {12300, "3 h 25 min"},  {18446744073709551615ull, "5124095576030431 h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_left_text(c.s), c.text) << c.s;
  }
}

}  // namespace
}  // namespace vesk::runner
