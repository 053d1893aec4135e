/*
 * Checks the UTF-8 string helpers for splitting, stripping, searching, padding, number parsing and
 * quoting, and the two that escape or remove control characters. Where a test has a table, each
 * row pairs one input with the result wanted from each helper, and a loop prints the input when a
 * row fails. Positions and widths count code points, not bytes. Several tables also feed in
 * ill-formed UTF-8, which has a fixed result too. The tests share no state.
 */
#include "backend/common/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrane {
namespace {

using Parts = std::vector<std::string>;

// Expected values in this file come from CPython 3.11.

TEST(Text, WhiteSpaceSplitStripAndCollapse) {
  // split1 and rsplit1 allow a single cut. The side where cutting starts loses its outer white
  // space and the far side keeps it: "  a  b  " gives "a" and "b  " from the left, but "  a" and
  // "b" from the right. U+200B does not separate, while U+00A0 and \x1c do.
  struct Case {
    std::string s;
    Parts split, split1, rsplit1;
    std::string strip, collapse;
  } cases[] = {
      {"", {}, {}, {}, "", ""},
      {"  a  b  ", {"a", "b"}, {"a", "b  "}, {"  a", "b"}, "a  b", "a b"},
      {"\u3000x\u00a0y\u200b z\x1c",
       {"x", "y\u200b", "z"},
       {"x", "y\u200b z\x1c"},
       {"\u3000x\u00a0y\u200b", "z"},
       "x\u00a0y\u200b z",
       "x y\u200b z"},
      {"a\u0085b", {"a", "b"}, {"a", "b"}, {"a", "b"}, "a\u0085b", "a b"},
      {"trail \t", {"trail"}, {"trail"}, {"trail"}, "trail", "trail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_ws(c.s), c.split) << c.s;
    EXPECT_EQ(split_ws(c.s, 1), c.split1) << c.s;
    EXPECT_EQ(rsplit_ws(c.s, 1), c.rsplit1) << c.s;
    EXPECT_EQ(strip(c.s), c.strip) << c.s;
    EXPECT_EQ(collapse_ws(c.s), c.collapse) << c.s;
  }
  EXPECT_EQ(lstrip(" \u2029x "), "x ");
  EXPECT_EQ(rstrip(" x\u202f\u205f"), " x");
  EXPECT_EQ(strip("\u180ex\u200b"), "\u180ex\u200b");  // not white space
}

// collapse_ws walks the bytes itself; it must agree with joining split_ws's pieces,
// including on invalid and truncated UTF-8.
TEST(Text, CollapseAgreesWithSplitAndJoin) {
  // One literal is cut before its b because a hex escape takes every hex digit that follows, so
  // \x1fb would be read as a single escape.
  const std::string cases[] = {
      "",
      " \t\n\r\x0b\x0c",
      "a\x1c\x1d\x1e\x1f"
      "b",
      "  lead and trail  ",
      "x\u2028y\u3000\u3000z\u00a0",
      "caf\u00e9 \u2014 Z\u00fcrich\u2026",
      "bad \xff byte \xc3",
      "\xe2\x80 cut \xe2\x80\xa8 line sep",
      "\x80\x80 \xf0\x9f\x98\x80 emoji",
      "no_space_at_all",
      "a\u0085\u0085b\u200bc",
  };
  for (const std::string& text : cases) {
    // A cut-off \xe2\x80 is ordinary text to both routes; just the complete \xe2\x80\xa8 (U+2028)
    // counts as white space.
    EXPECT_EQ(collapse_ws(text), join(split_ws(text), " ")) << text;
  }
}

TEST(Text, StripCharacterSets) {
  // The second argument is a set of characters, not a prefix or suffix. Order does not matter, so
  // "ab" is emptied by the set "ba".
  EXPECT_EQ(strip_chars("xxhixyx", "xy"), "hi");
  EXPECT_EQ(strip_chars("\u00e9a\u00e9", "\u00e9"), "a");
  EXPECT_EQ(lstrip_chars("ab", "ba"), "");
  EXPECT_EQ(lstrip_chars("..a..", "."), "a..");
  EXPECT_EQ(rstrip_chars("..a..", "."), "..a");
  EXPECT_EQ(strip_chars("abc", ""), "abc");
}

TEST(Text, SeparatorSplitAndPartition) {
  // With an explicit separator, adjacent separators yield empty pieces, and an empty input yields
  // one empty piece, where split_ws yields none. A limit of one cuts at the first comma for split
  // and at the last for rsplit, so "a,b,,c" becomes "a" and "b,,c", or "a,b," and "c".
  struct Case {
    std::string s;
    Parts split, split1, rsplit1, split_double;
  } cases[] = {
      {"a,b,,c", {"a", "b", "", "c"}, {"a", "b,,c"}, {"a,b,", "c"}, {"a,b", "c"}},
      {",a,", {"", "a", ""}, {"", "a,"}, {",a", ""}, {",a,"}},
      {"", {""}, {""}, {""}, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.s, ","), c.split) << c.s;
    EXPECT_EQ(split(c.s, ",", 1), c.split1) << c.s;
    EXPECT_EQ(rsplit(c.s, ",", 1), c.rsplit1) << c.s;
    EXPECT_EQ(split(c.s, ",,"), c.split_double) << c.s;
  }
  // An empty separator is an error here, although replace_all and count accept an empty search
  // string.
  EXPECT_THROW(split("a", ""), std::invalid_argument);
  auto p = partition("a.b.c", ".");
  EXPECT_EQ((Parts{p.before, p.sep, p.after}), (Parts{"a", ".", "b.c"}));
  p = rpartition("a.b.c", ".");
  EXPECT_EQ((Parts{p.before, p.sep, p.after}), (Parts{"a.b", ".", "c"}));
  // When the separator is absent, sep is empty and the whole text lands in before for partition
  // but in after for rpartition.
  p = partition("abc", ".");
  EXPECT_EQ((Parts{p.before, p.sep, p.after}), (Parts{"abc", "", ""}));
  p = rpartition("abc", ".");
  EXPECT_EQ((Parts{p.before, p.sep, p.after}), (Parts{"", "", "abc"}));
}

TEST(Text, Splitlines) {
  // A break ends a line rather than starting a new one, so "a\n" is one line and "\n\n" is two
  // empty ones. \r\n counts as a single break. \x1f is white space for split_ws but does not break
  // a line.
  struct Case {
    std::string s;
    Parts lines, kept;
  } cases[] = {
      {"", {}, {}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a"}, {"a\n"}},
      {"a\r\nb\rc\n\nd", {"a", "b", "c", "", "d"}, {"a\r\n", "b\r", "c\n", "\n", "d"}},
      {"x\x0by\x0cz\x1cw\x1dv\x1eu\u0085t\u2028s\u2029r",
       {"x", "y", "z", "w", "v", "u", "t", "s", "r"},
       {"x\x0b", "y\x0c", "z\x1c", "w\x1d", "v\x1e", "u\u0085", "t\u2028", "s\u2029", "r"}},
      {"a\x1f"
       "b",
       {"a\x1f"
        "b"},
       {"a\x1f"
        "b"}},
      {"\r\n", {""}, {"\r\n"}},
      {"\n\n", {"", ""}, {"\n", "\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitlines(c.s), c.lines) << c.s;
    // With breaks kept, joining the pieces gives back the input.
    EXPECT_EQ(splitlines(c.s, true), c.kept) << c.s;
  }
}

TEST(Text, ParseIntLikePythonInt) {
  struct Case {
    std::string s;
    std::optional<long long> v;
  } cases[] = {
      {"12", 12},
      {" -12 ", -12},
      {"+7", 7},
      {"1_000", 1000},
      {"_1", std::nullopt},
      {"1__0", std::nullopt},
      {"1_", std::nullopt},
      {"\u0661\u0662", 12},
      {"\u0661_\u0662", 12},
      {" \u3000 42\u2029", 42},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"1 2", std::nullopt},
      {"\u00b2", std::nullopt},
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},  // Python: a big int; too big for us
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"007", 7},
      {"- 1", std::nullopt},
      {"+-1", std::nullopt},
      {"\xff", std::nullopt},
  };
  // The minimum's magnitude is one more than the maximum's, so a parser cannot build it as a
  // positive long long and negate afterwards. One step past the maximum gives nullopt, not a
  // clamped value.
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.s), c.v) << c.s;
}

TEST(Text, ParseFloatLikePythonFloat) {
  // Values out of range are results, not failures: 1e400 becomes infinity and 1e-400 becomes zero.
  // 2.5e-324 lies just over half of the smallest subnormal double, about 4.94e-324, so it rounds
  // up to that and not down to zero.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string s;
    std::optional<double> v;
  } cases[] = {
      {"1.5", 1.5},
      {" -1.5E+3 ", -1500.0},
      {".5", 0.5},
      {"5.", 5.0},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"in", std::nullopt},
      {"1_000.5", 1000.5},
      {"1._5", std::nullopt},
      {"1e1_0", 1e10},
      {"\u0661.\u0662", 1.2},
      {"0x1p3", std::nullopt},
      {"1,5", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+.5e-2", 0.005},
      {"2.5e-324", 5e-324},
      {"0.1", 0.1},
      {"12", 12.0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_float(c.s), c.v) << c.s;
  // NaN never equals itself, so these inputs cannot go through the equality table above.
  for (const char* s : {"nan", "NaN", "-nan", " +NAN "}) {
    auto v = parse_float(s);
    // ASSERT ends the test here, since reading an empty optional on the next line would be
    // undefined.
    ASSERT_TRUE(v.has_value()) << s;
    EXPECT_TRUE(std::isnan(*v)) << s;
  }
}

TEST(Text, Repr) {
  struct Case {
    std::string s, repr;
  } cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {std::string("tab\tnl\nret\r\x00\x7f", 13), "'tab\\tnl\\nret\\r\\x00\\x7f'"},
      {"back\\slash", "'back\\\\slash'"},
      {"caf\u00e9", "'caf\u00e9'"},
      {"\u00a0\u00ad\u200b\u2028", "'\\xa0\\xad\\u200b\\u2028'"},
      {"\U0001f600", "'\U0001f600'"},
      {"\U000e0001", "'\\U000e0001'"},
      {"\ud7ff\ue000", "'\\ud7ff\\ue000'"},
      {"\u009f", "'\\x9f'"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_str_repr(c.s), c.repr) << c.s;
}

TEST(Text, EscapeControlCharsKeepsALineOneLineAndTheTerminalUntouched) {
  struct Case {
    // Escapes work byte by byte, so U+009B shows as \xc2\x9b, and newline shows as \x0a rather
    // than \n. A backslash is not doubled, so the shown text cannot be turned back into the input
    // with certainty.
    std::string s, shown;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"/home/jos\u00e9/\u30c1\u30e3\u30c3\u30c8 \U0001f600",
       "/home/jos\u00e9/\u30c1\u30e3\u30c3\u30c8 \U0001f600"},
      {"back\\slash ~", "back\\slash ~"},
      {"\x1b[2Jhost\nnext\r\t", "\\x1b[2Jhost\\x0anext\\x0d\\x09"},
      {std::string("nul\x00"
                   "del\x7f",
                   8),
       "nul\\x00del\\x7f"},
      // C1 controls (the 8-bit CSI among them) and bytes that are no UTF-8.
      {"\u009b31m\u0085", "\\xc2\\x9b31m\\xc2\\x85"},
      {"bad\xff\xc3(\xe2\x82", "bad\\xff\\xc3(\\xe2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.s), c.shown) << c.s;
}

TEST(Text, RemoveExplicitBidiControlsDropsEmbeddingsOverridesAndIsolatesOnly) {
  struct Case {
    std::string s, kept;
  } cases[] = {
      {"Invoice \u202efdp.exe\u202c", "Invoice fdp.exe"},
      {"a\u202ab\u202bc\u202cd\u202de\u202ef", "abcdef"},
      {"\u2066left\u2069 \u2067right\u2069 \u2068first\u2069", "left right first"},
      {"\u202e\u2066\u2069\u202c", ""},
      {"", ""},
      // Their neighbours, the implicit marks and joiners are text.
      {"\u2029\u202f\u2065\u206a\u2028", "\u2029\u202f\u2065\u206a\u2028"},
      {"\u05e9\u05dc\u05d5\u05dd\u200f (2024)", "\u05e9\u05dc\u05d5\u05dd\u200f (2024)"},
      {"\u0661\u061c\u0662 \u200eabc", "\u0661\u061c\u0662 \u200eabc"},
      {"\U0001f469\u200d\U0001f4bb \u2014 \u20ac5", "\U0001f469\u200d\U0001f4bb \u2014 \u20ac5"},
      // Bytes that are no UTF-8 stay, even where they start like a control.
      {"bad\xff\xe2\x80 x\xe2\x80\xae", "bad\xff\xe2\x80 x"},
      {"\xe2\x80\xff\xe2", "\xe2\x80\xff\xe2"},
      // Nor do they join into a control once the one between them is gone, however deep.
      {"\xe2\xe2\x80\xae\x80\xae", ""},
      {"a\xe2\xe2\xe2\x81\xa9\x80\xae\x81\xa6"
       "b",
       "ab"},
      {"\xe2\x80\xe2\x80\xae\xae", ""},
      {"\xe2\xe2\x80\xae\x80x", "\xe2\x80x"},
  };
  // The deepest case takes three removals: \xe2\x81\xa9 goes first, its neighbours then form
  // \xe2\x80\xae, and after that \xe2\x81\xa6, leaving "ab". A single pass that never looks back
  // at the bytes already kept would leave a control in the output.
  for (const auto& c : cases) EXPECT_EQ(remove_explicit_bidi_controls(c.s), c.kept) << c.s;
}

TEST(Text, ReplaceCountRepeatFind) {
  // An empty search string matches before each character and at the end, four places in "abc"; the
  // limit of 2 on the next line uses just the first two.
  EXPECT_EQ(replace_all("abc", "", "-"), "-a-b-c-");
  EXPECT_EQ(replace_all("abc", "", "-", 2), "-a-bc");
  EXPECT_EQ(replace_all("\u00e9\u00e9", "", "|"), "|\u00e9|\u00e9|");
  EXPECT_EQ(replace_all("aaa", "a", "b", 2), "bba");
  // Matches run from the left and do not overlap, so the third a is left over.
  EXPECT_EQ(replace_all("aaa", "aa", "x"), "xa");
  EXPECT_EQ(replace_all("abc", "b", ""), "ac");
  EXPECT_EQ(count("aaaa", "aa"), 2u);
  EXPECT_EQ(count("\u00e9", ""), 2u);
  EXPECT_EQ(repeat("ab", 3), "ababab");
  EXPECT_EQ(repeat("ab", -1), "");
  EXPECT_TRUE(contains("hello", "ell"));
  EXPECT_EQ(find_cp("\u00e9t\u00e9", "t"), 1);
  EXPECT_EQ(rfind_cp("\u00e9t\u00e9", "\u00e9"), 2);
  EXPECT_EQ(find_cp("abc", "z"), -1);
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ", "), "");
}

TEST(Text, FormattingHelpers) {
  EXPECT_EQ(format_thousands(16001), "16,001");
  EXPECT_EQ(format_thousands(-1234567), "-1,234,567");
  EXPECT_EQ(format_thousands(0), "0");
  // Negating this value would overflow long long, so its digits must be obtained another way.
  EXPECT_EQ(format_thousands(std::numeric_limits<long long>::min()), "-9,223,372,036,854,775,808");
  EXPECT_EQ(ljust("ab", 5, U'*'), "ab***");
  // Padding also counts code points, giving three spaces; counting bytes would give two.
  EXPECT_EQ(rjust("\u00e9", 4), "   \u00e9");
  // An odd amount of padding puts the extra fill on the left when the width is odd and on the
  // right when it is even. Both calls share out three fills: 2 and 1 for width 5, then 1 and 2 for
  // width 6.
  EXPECT_EQ(center("ab", 5, U'-'), "--ab-");
  EXPECT_EQ(center("abc", 6, U'-'), "-abc--");
  EXPECT_EQ(center("abcdef", 3), "abcdef");
}

}  // namespace
}  // namespace kestrane
