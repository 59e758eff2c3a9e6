#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/ascii.hpp"
#include "text/unicode_case.hpp"
#include "text/white_space.hpp"

namespace vesk::text {
namespace {

TEST(WhiteSpace, IsExactlyTheWhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Neighbours, controls that are no white space and the zero-width characters.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x7F, 0x84, 0x86, 0x9F, 0xA1, 0x167F, 0x1FFF, 0x200B, 0x200E, 0x2027,
                     0x202A, 0x2060, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAndKeepsBrokenBytes) {
  struct Case {
    std::string in;
    std::string both;
    std::string start;
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {" \t\r\n name \n", "name", "name \n"},
      {"\xC2\xA0"
       "Caf\xC3\xA9\xE3\x80\x80",
       "Caf\xC3\xA9", "Caf\xC3\xA9\xE3\x80\x80"},                    // NBSP, ideographic space
      {"\xE2\x80\x8A a b \xE2\x80\xAF", "a b", "a b \xE2\x80\xAF"},  // hair, narrow no-break
      {" \t ", "", ""},
      {"\xE2\x80\x8B"
       "x\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "x\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "x\xE2\x80\x8B"},  // zero width
      // Bytes that are no UTF-8 stay, and white space beyond them too.
      {" \xFF \xA0", "\xFF \xA0", "\xFF \xA0"},
      {"x \xE3\x80", "x \xE3\x80", "x \xE3\x80"},  // a cut ideographic space
      {"\xE3\x80\x80\xE3\x80\x80", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << testing::PrintToString(c.in);
    EXPECT_EQ(trim_white_space_start(c.in), c.start) << testing::PrintToString(c.in);
    EXPECT_EQ(is_blank(c.in), c.both.empty()) << testing::PrintToString(c.in);
  }
}

TEST(Ascii, LowerCasingAndComparingFoldOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Digest REALM=\"X\" @[`{"), "digest realm=\"x\" @[`{");
  // Protocol names fold as ASCII; a Unicode letter (here in UTF-8) keeps its bytes and case.
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('@'), '@');

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"ETag", "etag ", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é differ: no Unicode folding
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit yet aren't letters
      {"@", "`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Ascii, TrimAsciiDropsOnlyTheNamedBlanks) {
  struct Case {
    std::string_view in, blanks, out;
  };
  const Case cases[] = {
      {" \tinfo\t ", " \t", "info"},
      {"\r\n", " \t", "\r\n"},
      {" \"$HOME/dl\"\r", " \t\r", "\"$HOME/dl\""},
      {"   ", " ", ""},
      {"", " ", ""},
      // A format's own blanks leave a Unicode space alone: it is part of the value there.
      {"\xC2\xA0"
       "dl\xC2\xA0",
       " \t\r",
       "\xC2\xA0"
       "dl\xC2\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.in, c.blanks), c.out) << testing::PrintToString(c.in);
}

TEST(UnicodeCase, LowerCasingFoldsEveryLetterWhereAsciiFoldsOnlyAscii) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"Prusa MK4", "prusa mk4"},
      {"\xC3\x89"
       "COLE",
       "\xC3\xA9"
       "cole"},  // É to é, which ascii_lower keeps
      {"STRA\xC3\x9F"
       "E",
       "stra\xC3\x9F"
       "e"},                                     // ß is lower-case already
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},  // the root locale: Σ is σ, not final ς
      {"", ""},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // an ill-formed byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << testing::PrintToString(c.in);
  EXPECT_NE(unicode_lower("\xC3\x89"), ascii_lower("\xC3\x89"));
}

}  // namespace
}  // namespace vesk::text
