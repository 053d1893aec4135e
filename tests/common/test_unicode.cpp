/*
 * Checks the code point predicates, general categories and string case mappings against Python's
 * behaviour and Unicode's own sets. The set tests sweep a range of code points and compare each
 * answer with membership in a listed set, so a wrongly added code point fails as surely as a lost
 * one. The other tests use tables or single calls, with UTF-8 strings going to the string
 * functions and char32_t values to the predicates. No test depends on another.
 */
#include "backend/common/unicode.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestrane {
namespace {

TEST(Unicode, SpaceIsExactlyPythonsSet) {
  const std::set<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                                     0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                     0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  ASSERT_EQ(spaces.size(), 29u);
  for (char32_t cp = 0; cp < 0x11000; ++cp)
    EXPECT_EQ(is_space(cp), spaces.count(cp) == 1) << static_cast<unsigned>(cp);
  // These zero-width code points lie in the swept range too; naming them states that being
  // invisible does not make a character white space.
  for (char32_t cp : std::u32string{0x180E, 0x200B, 0xFEFF, 0x2060})
    EXPECT_FALSE(is_space(cp)) << static_cast<unsigned>(cp);
  EXPECT_TRUE(str_isspace(" \t\xE3\x80\x80"));
  // An empty string fails the test, as in Python, rather than passing because no character breaks
  // the rule.
  EXPECT_FALSE(str_isspace(""));
  EXPECT_FALSE(str_isspace("\xE2\x80\x8B"));  // U+200B
}

TEST(Unicode, LineBreaksAreTheSplitlinesSet) {
  // 0x1F is missing on purpose: it is in the white space set above but does not end a line.
  const std::set<char32_t> breaks = {0x0A, 0x0B, 0x0C, 0x0D,   0x1C,
                                     0x1D, 0x1E, 0x85, 0x2028, 0x2029};
  for (char32_t cp = 0; cp < 0x3000; ++cp)
    EXPECT_EQ(is_line_break(cp), breaks.count(cp) == 1) << static_cast<unsigned>(cp);
}

// Bidi_Control as Unicode lists it, and within it the nine that reorder letters.
TEST(Unicode, BidiControlsAreUnicodesSetWithTheExplicitOnesWithin) {
  const std::set<char32_t> explicit_controls = {0x202A, 0x202B, 0x202C, 0x202D, 0x202E,
                                                0x2066, 0x2067, 0x2068, 0x2069};
  // Copying the explicit set first makes it a subset by construction: nine reordering controls
  // plus three implicit marks.
  std::set<char32_t> controls = explicit_controls;
  controls.insert({0x061C, 0x200E, 0x200F});
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // ASSERT stops at the first mismatch; EXPECT could report up to 1,114,112 code points, twice
    // each.
    ASSERT_EQ(is_bidi_control(cp), controls.count(cp) == 1) << static_cast<unsigned>(cp);
    ASSERT_EQ(is_explicit_bidi_control(cp), explicit_controls.count(cp) == 1)
        << static_cast<unsigned>(cp);
  }
}

TEST(Unicode, GeneralCategories) {
  struct Case {
    char32_t cp;
    const char* cat;
  } cases[] = {{U'A', "Lu"},   {U'a', "Ll"},   {0x01C5, "Lt"}, {U'5', "Nd"},   {0x00AD, "Cf"},
               {0x200B, "Cf"}, {0x0007, "Cc"}, {0xE000, "Co"}, {0x0378, "Cn"}, {0x2028, "Zl"},
               {0x2029, "Zp"}, {0x00A0, "Zs"}, {0x0301, "Mn"}, {U'_', "Pc"},   {0x1F600, "So"}};
  // STREQ compares the letters; EXPECT_EQ would compare the two pointers.
  for (const auto& c : cases)
    EXPECT_STREQ(general_category(c.cp), c.cat) << static_cast<unsigned>(c.cp);
  // The predicate is wider than its name: besides Cc and Cf it accepts line and paragraph
  // separators, private use (0xE000) and unassigned code points (0x0378). Ordinary spaces and
  // combining marks stay outside.
  for (char32_t cp :
       std::u32string{0x00, 0x1F, 0x7F, 0x00AD, 0x200B, 0x2028, 0x2029, 0xFEFF, 0x0378, 0xE000})
    EXPECT_TRUE(is_control_or_format(cp)) << static_cast<unsigned>(cp);
  for (char32_t cp : std::u32string{U' ', U'a', 0x00A0, 0x3000, 0x0301})
    EXPECT_FALSE(is_control_or_format(cp));
}

TEST(Unicode, DigitsAndLettersLikePython) {
  // {cp, isdecimal, isdigit, isnumeric, isalnum, isalpha}
  struct Case {
    char32_t cp;
    // Each number class contains the one before it: decimal, digit, numeric, alnum. Superscript
    // two (0x00B2) enters at digit, one half (0x00BD) at numeric, and 0x4E00 is both numeric and a
    // letter.
    bool dec, dig, num, alnum, alpha;
  } cases[] = {
      {U'7', true, true, true, true, false},       {0x00B2, false, true, true, true, false},
      {0x2460, false, true, true, true, false},    {0x0663, true, true, true, true, false},
      {0x00BD, false, false, true, true, false},   {0x4E00, false, false, true, true, true},
      {0x216B, false, false, true, true, false},   {0x1D7D8, true, true, true, true, false},
      {U'_', false, false, false, false, false},   {0x00E9, false, false, false, true, true},
      {0x0301, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_decimal_digit(c.cp), c.dec) << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_digit(c.cp), c.dig) << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_numeric(c.cp), c.num) << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_alnum(c.cp), c.alnum) << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_alpha(c.cp), c.alpha) << static_cast<unsigned>(c.cp);
  }
  EXPECT_EQ(decimal_digit_value(0x0663), 3);
  EXPECT_EQ(decimal_digit_value(0x1D7D8), 0);
  // -1 marks a character without a decimal value, even one that is_digit accepts, so callers must
  // check before using it in arithmetic.
  EXPECT_EQ(decimal_digit_value(0x00B2), -1);
  EXPECT_TRUE(is_word_char(U'_'));
  EXPECT_TRUE(is_word_char(0x00E9));
  EXPECT_FALSE(is_word_char(U'-'));
  EXPECT_TRUE(str_isdecimal("12\xD9\xA3"));
  EXPECT_FALSE(str_isdecimal("1.5"));
  // The literal is cut because 4 and 2 are hex digits and would be drawn into the \xA9 escape.
  EXPECT_TRUE(
      str_isalnum("caf\xC3\xA9"
                  "42"));
  EXPECT_FALSE(str_isalnum("foo_bar"));
}

TEST(Unicode, StringCaseTests) {
  struct Case {
    const char* s;
    // Digits are ignored once a cased letter is present, so "A1" is upper, but "1" alone is
    // neither. The titlecase letter U+01C5 (\xC7\x85) is neither as well and spoils both tests.
    bool upper, lower;
  } cases[] = {{"ABC", true, false},      {"AbC", false, false},        {"\xC7\x85", false, false},
               {"A1", true, false},       {"1", false, false},          {"", false, false},
               {"\xCA\xB0", false, true}, {"\xEF\xAC\x81", false, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(str_isupper(c.s), c.upper) << c.s;
    EXPECT_EQ(str_islower(c.s), c.lower) << c.s;
  }
}

TEST(Unicode, FullCaseMappings) {
  // Expected values from CPython 3.11: lower, upper, casefold, title, capitalize, swapcase.
  struct Case {
    // Capital sigma lowers to the final form ς when a cased letter comes before it and none
    // follows, looking past apostrophes: "AΣ'" gives aς', while "AΣb" and a lone Σ give σ.
    // Mappings may change the length, as with ß to SS.
    const char *s, *lower, *upper, *fold, *title, *cap, *swap;
  } cases[] = {
      {"İ", "i̇", "İ", "i̇", "İ", "İ", "i̇"},
      {"İSTANBUL", "i̇stanbul", "İSTANBUL", "i̇stanbul", "İstanbul", "İstanbul", "i̇stanbul"},
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ", "οδοσ", "Οδος", "Οδος", "οδος"},
      {"ΟΔΟΣ ΟΔΟΣ.", "οδος οδος.", "ΟΔΟΣ ΟΔΟΣ.", "οδοσ οδοσ.", "Οδος Οδος.", "Οδος οδος.",
       "οδος οδος."},
      {"Σ", "σ", "Σ", "σ", "Σ", "Σ", "σ"},
      {"AΣb", "aσb", "AΣB", "aσb", "Aσb", "Aσb", "aσB"},
      {"AΣ'", "aς'", "AΣ'", "aσ'", "Aς'", "Aς'", "aς'"},
      {"A'Σ", "a'ς", "A'Σ", "a'σ", "A'Σ", "A'ς", "a'ς"},
      {"ΑΣ1", "ας1", "ΑΣ1", "ασ1", "Ας1", "Ας1", "ας1"},
      {"straße", "straße", "STRASSE", "strasse", "Straße", "Straße", "STRASSE"},
      {"ﬁ", "ﬁ", "FI", "fi", "Fi", "Fi", "FI"},
      {"ǅ", "ǆ", "Ǆ", "ǆ", "ǅ", "ǅ", "ǅ"},
      {"Ǆ", "ǆ", "Ǆ", "ǆ", "ǅ", "ǅ", "ǆ"},
      {"ᾳ", "ᾳ", "ΑΙ", "αι", "ᾼ", "ᾼ", "ΑΙ"},
      {"hello wORLD", "hello world", "HELLO WORLD", "hello world", "Hello World", "Hello world",
       "HELLO World"},
      {"they're bill's", "they're bill's", "THEY'RE BILL'S", "they're bill's", "They'Re Bill'S",
       "They're bill's", "THEY'RE BILL'S"},
      {"MIXED ß ǰ", "mixed ß ǰ", "MIXED SS J̌", "mixed ss j\xCC\x8C", "Mixed Ss J̌", "Mixed ß ǰ",
       "mixed SS J̌"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.s), c.lower) << c.s;
    EXPECT_EQ(to_upper(c.s), c.upper) << c.s;
    // Folding has no final sigma; both forms become σ so that they compare equal.
    EXPECT_EQ(casefold(c.s), c.fold) << c.s;
    // For title, an apostrophe or any other uncased character starts a new word, hence They'Re and
    // A'Σ, where lowering gives a'ς.
    EXPECT_EQ(title(c.s), c.title) << c.s;
    // The first character takes its titlecase form, not its uppercase one, so Ǆ becomes ǅ; the
    // rest is lowered.
    EXPECT_EQ(capitalize(c.s), c.cap) << c.s;
    EXPECT_EQ(swapcase(c.s), c.swap) << c.s;
  }
}

TEST(Unicode, InvalidBytesMapToReplacement) {
  // The bad byte becomes U+FFFD, so output can be longer than input: two bytes turn into four.
  EXPECT_EQ(to_lower("A\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(to_upper("a\xC3"), "A\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kestrane
