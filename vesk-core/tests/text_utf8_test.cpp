/*
 * Runs the UTF-8 helpers over tables of broken and valid text and compares the bytes they return.
 * The tables build on one another: the decoder is checked first for turning broken input into
 * U+FFFD, then the cuts by characters and by bytes, then the excerpt and the one-line form, which
 * need both. Random input ties the excerpt to its parts, as it must equal a full decode followed
 * by a cut. Expected values are spelled as bytes, so the results don't depend on how the source
 * file is encoded.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "text/utf8.hpp"

namespace vesk::text {
namespace {

// A std::string and not a literal, so the tables can join it to their text with +.
const std::string r = "\xEF\xBF\xBD";  // U+FFFD

// An n of 0 gives the empty text.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(Utf8Lossy, EachIllFormedSequenceBecomesOneReplacement) {
  struct Case {
    std::string in;
    std::string out;
  };
  // How many replacements come out depends on where a sequence stops being possible. E2 82 is a
  // good start of a three-byte character and gives one, while in E0 80 80 the second byte can
  // already not follow E0, so each of the three bytes gives its own.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"Caf\xE9", "Caf" + r},  // Latin-1 where UTF-8 belongs
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80", r},      // a lone continuation byte
      {"\xE2\x82", r},  // a cut-off three-byte character is one replacement
      {"a\xE2\x82z", "a" + r + "z"},
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},  // overlong: every byte is invalid
      {"\xE0\x80\x80", r + r + r},
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF5\x80", r + r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Valid text goes through unchanged, so decoding twice changes nothing.
    EXPECT_EQ(utf8_lossy(c.out), c.out) << c.in;
  }
  // The overload for raw bytes has to agree with the one for text.
  const std::uint8_t bytes[] = {'x', 0xE9};
  EXPECT_EQ(utf8_lossy(std::span<const std::uint8_t>(bytes)), "x" + r);
}

TEST(DecodeChar, LengthAndValueOfOneWellFormedSequence) {
  struct Case {
    std::string in;
    std::size_t length;
    char32_t value;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9", 2, U'\u00E9'},
      {"\xE3\x80\x80", 3, U'\u3000'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\xC3", 0, 0},
      {"\xC0\xAF", 0, 0},
      {"\xED\xA0\x80", 0, 0},
      {"\x80", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t got = 0;
    EXPECT_EQ(decode_char(c.in, 0, got), c.length) << c.in;
    // A length of 0 means no well-formed character starts there, so there is no value to compare
    // or to encode again.
    if (c.length == 0) continue;
    EXPECT_EQ(got, c.value) << c.in;
    std::string round;
    append_utf8(round, got);
    EXPECT_EQ(round, c.in);
  }
}

TEST(Cuts, ByCharactersAndByBytesNeverSplitACharacter) {
  EXPECT_EQ(truncate_chars("hello", 3), "hel");
  EXPECT_EQ(truncate_chars("hi", 300), "hi");
  // Each letter takes two bytes, so a cut that counted bytes would keep 150 letters and not 300.
  EXPECT_EQ(truncate_chars(repeat("\xD0\x96", 400), 300), repeat("\xD0\x96", 300));  // 300 letters, 600 bytes
  EXPECT_EQ(truncate_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_chars("", 0), "");

  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // The é takes bytes 2 and 3 of its text. A limit of 3 therefore keeps it whole, and a limit of 2
  // falls inside it and goes back to the h.
  const Case cases[] = {
      {"h\xC3\xA9llo", 99, "h\xC3\xA9llo"},
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"h\xC3\xA9llo", 2, "h"},  // not half of the é
      {"\xF0\x9F\x98\x80", 3, ""},
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_bytes(c.in, c.max), c.out) << c.in << " " << c.max;
}

TEST(Excerpt, FirstCharactersOfBytesReadWithReplacement) {
  // C, a, f, the replacement, the space and c make the six; the second broken byte lies past the
  // cut.
  EXPECT_EQ(excerpt("Caf\xE9 cr\xE8me", 6), "Caf" + r + " c");
  EXPECT_EQ(excerpt(repeat("\xF0\x9F\x98\x80", 300), 200), repeat("\xF0\x9F\x98\x80", 200));
  EXPECT_EQ(excerpt(repeat("\xF0\x9F\x98\x80", 2) + "\xF0", 2), repeat("\xF0\x9F\x98\x80", 2));
  // The two bytes of the cut-off character count as one character, the third.
  EXPECT_EQ(excerpt("ab\xE2\x82", 3), "ab" + r);
  EXPECT_EQ(excerpt("", 200), "");

  // Decoding only the bytes the excerpt can take gives what decoding everything gives.
  std::mt19937 gen(7);
  // Pieces of é, € and an emoji, with ED for surrogates and FF, which is never valid, so random
  // picks make whole, cut-off and impossible sequences.
  const std::uint8_t alphabet[] = {'a', 0x80, 0xBF, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0xED, 0xFF};
  // Both ends of a distribution are included, hence the - 1 for the last index.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1), length(0, 40), count(0, 12);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    // The length is drawn once, when the loop starts, and then counted down.
    for (std::size_t i = length(gen); i > 0; --i) bytes.push_back(static_cast<char>(alphabet[pick(gen)]));
    const std::size_t n = count(gen);
    ASSERT_EQ(excerpt(bytes, n), truncate_chars(utf8_lossy(bytes), n)) << testing::PrintToString(bytes) << " " << n;
  }
}

TEST(OneLine, PrinterTextBecomesOneLineCutOnACharacter) {
  const std::string klipper =
      "Shutdown due to M112 command\nOnce the underlying issue is corrected, use the\n\"FIRMWARE_RESTART\" command to "
      "reset the firmware, reload the\nconfig, and restart the host software.\nPrinter is shutdown\n";
  // The name labels a failure, since some inputs are blank or thousands of characters long.
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string out;
  };
  // A run of gaps becomes one space and the ends get none. The limit applies to the joined line:
  // "abc def" cut at 4 is "abc " and loses its space, cut at 5 it is "abc d". The text with
  // control characters gives its length of 11 because a literal would end at its NUL.
  const Case cases[] = {
      {"Klipper's shutdown message", klipper, kLineChars,
       "Shutdown due to M112 command Once the underlying issue is corrected, use the \"FIRMWARE_RESTART\" command to "
       "reset the firmware, reload the config, and restart the host software. Printer is shutdown"},
      {"plain text stays", "Emergency stop", kLineChars, "Emergency stop"},
      {"runs of every kind of white space",
       " \t a\r\n\r\n b \xC2\xA0\xE2\x80\xA8"
       "c\xE3\x80\x80 ",
       99, "a b c"},
      {"control characters are gaps too",
       std::string("a\x00\x1B[0mb\x7F\xC2\x85"
                   "c",
                   11),
       99, "a [0mb c"},
      {"only white space", "\n\t  \r\n", 99, ""},
      {"empty", "", 99, ""},
      {"cut by characters, never half of one", "h\xC3\xA9llo w\xC3\xB6rld", 4, "h\xC3\xA9ll"},
      {"a cut that would end on the space drops it", "abc def", 4, "abc"},
      {"the space between counts", "abc def", 5, "abc d"},
      {"broken bytes become one replacement each", "Caf\xE9\ncr\xE8me", 99, "Caf" + r + " cr" + r + "me"},
      {"a long body costs its line only", repeat(" ", 5000) + repeat("x", 300) + repeat("\n", 5000), 200,
       repeat("x", 200)},
      {"nothing at all fits", "abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.in, c.max), c.out) << c.name;
}

}  // namespace
}  // namespace vesk::text
