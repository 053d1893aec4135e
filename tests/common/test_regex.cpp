/*
 * Checks that Regex behaves like Python's re module in searching, replacing, splitting and
 * escaping, apart from "$", which here matches only at the real end. Large tables of patterns,
 * flags and subjects carry the comparison; single tests cover positions, match views, bad input
 * and threads. Offsets passed in and returned by start and end are bytes, while start_cp and
 * end_cp count code points. Owned matches, views handed to a callback and the cheaper test and
 * count calls must agree with each other. One test forks a child process to see what happens when
 * the JIT cannot get executable memory.
 */
#include "backend/common/regex.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

// Older kernel headers lack memory-deny-write-execute (Linux 6.3).
#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
// Defined only together with PR_SET_MDWE: headers that know the option have to supply this flag
// themselves.
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

namespace kestrane {
namespace {

using Strings = std::vector<std::string>;
using namespace std::string_literals;

// Expected values in the tables below come from CPython 3.11's re module; spans are in
// code points. Unmatched groups read as "" (Python: None).

TEST(Regex, SearchAndFinditerLikePython) {
  // One row checks two calls: the first_ fields belong to search, while all and spans belong to
  // finditer over the same text.
  struct Case {
    // In these literals \? is the C++ escape for a plain question mark, so the regex sees
    // (?P<year>...).
    const char* pattern;
    unsigned flags;
    std::string text;
    // In code points; a negative start would say that no match is expected.
    long first_start, first_end;
    // Groups from 1 up, without the whole match. A group that took no part is "", so this table
    // cannot tell it from one that matched nothing.
    Strings first_groups;
    Strings all;
    // Start and end of each match in turn, flattened. For x* on "abxd" they read 0-0, 1-1, 2-3,
    // 3-3, 4-4: an empty match may follow directly on a non-empty one.
    std::vector<size_t> spans;
  } cases[] = {
      {"\\s+",
       RX_NONE,
       "a\t\n\x0b\x0c\x0d\x1c\x1d\x1e\x1f "
       "\u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028"
       "\u2029\u202f\u205f\u3000b\u180ec\u200bd",
       1,
       30,
       {},
       {"\t\n\x0b\x0c\x0d\x1c\x1d\x1e\x1f "
        "\u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028"
        "\u2029\u202f\u205f\u3000"},
       {1, 30}},
      {"[\\s,]+",
       RX_NONE,
       "a,\u00a0b\u3000, c\x1c"
       "d",
       1,
       3,
       {},
       {",\u00a0", "\u3000, ", "\x1c"},
       {1, 3, 4, 7, 8, 9}},
      {"[^\\s]+",
       RX_NONE,
       "x\u2028y\u205fz\u180e",
       0,
       1,
       {},
       {"x", "y", "z\u180e"},
       {0, 1, 2, 3, 4, 6}},
      {"\\S+",
       RX_NONE,
       "x\u2028y\u205fz\u180e",
       0,
       1,
       {},
       {"x", "y", "z\u180e"},
       {0, 1, 2, 3, 4, 6}},
      {"[\\S]+", RX_NONE, " ab\u3000c ", 1, 3, {}, {"ab", "c"}, {1, 3, 4, 5}},
      {"[^\\S\\n]+",
       RX_NONE,
       "a \t\nb\u00a0\u00a0c",
       1,
       3,
       {},
       {" \t", "\u00a0\u00a0"},
       {1, 3, 5, 7}},
      {"\\w+", RX_NONE, "café menu", 0, 4, {}, {"café", "menu"}, {0, 4, 5, 9}},
      {"\\w+",
       RX_NONE,
       "foo_bar baz-qux",
       0,
       7,
       {},
       {"foo_bar", "baz", "qux"},
       {0, 7, 8, 11, 12, 15}},
      {"\\w+",
       RX_NONE,
       "naïve e\u0301 Ⅻ² 一二 42",
       0,
       5,
       {},
       {"naïve", "e", "Ⅻ²", "一二", "42"},
       {0, 5, 6, 7, 9, 11, 12, 14, 15, 17}},
      {"\\W+", RX_NONE, "a, bé!", 1, 3, {}, {", ", "!"}, {1, 3, 5, 6}},
      {"\\d+", RX_NONE, "x١٢3 ² ５", 1, 4, {}, {"١٢3", "５"}, {1, 4, 7, 8}},
      {"\\bfoo\\b",
       RX_NONE,
       "foo_bar foo caféfoo éfoo foo.",
       8,
       11,
       {},
       {"foo", "foo"},
       {8, 11, 25, 28}},
      {"\\Bo\\B", RX_NONE, "foo boo o", 1, 2, {}, {"o", "o"}, {1, 2, 5, 6}},
      {"(\?P<year>\\d{4})-(\?P<m>\\d\\d)",
       RX_NONE,
       "on 2024-05 and 1999-12.",
       3,
       10,
       {"2024", "05"},
       {"2024-05", "1999-12"},
       {3, 10, 15, 22}},
      {"x*", RX_NONE, "abxd", 0, 0, {}, {"", "", "x", "", ""}, {0, 0, 1, 1, 2, 3, 3, 3, 4, 4}},
      {"", RX_NONE, "hé!", 0, 0, {}, {"", "", "", ""}, {0, 0, 1, 1, 2, 2, 3, 3}},
      {"\\b", RX_NONE, "a bé", 0, 0, {}, {"", "", "", ""}, {0, 0, 1, 1, 2, 2, 4, 4}},
      {"(,)|(;)", RX_NONE, "a,b;c", 1, 2, {",", ""}, {",", ";"}, {1, 2, 3, 4}},
      {"a{,2}", RX_NONE, "aaa", 0, 2, {}, {"aa", "a", ""}, {0, 2, 2, 3, 3, 3}},
      {"a{2,}\?", RX_NONE, "aaaaa", 0, 2, {}, {"aa", "aa"}, {0, 2, 2, 4}},
      {"\\x41\\u00e9\\U0001F600", RX_NONE, "zAé😀", 1, 4, {}, {"Aé😀"}, {1, 4}},
      {"\\101\\0", RX_NONE, "A\x00"s, 0, 2, {}, {"A\x00"s}, {0, 2}},
      {"[]a]+", RX_NONE, "b]a]c", 1, 4, {}, {"]a]"}, {1, 4}},
      {"[^]a]+", RX_NONE, "b]a]c", 0, 1, {}, {"b", "c"}, {0, 1, 4, 5}},
      {"a\\vb",
       RX_NONE,
       "a\x0b"
       "b avb",
       0,
       3,
       {},
       {"a\x0b"
        "b"},
       {0, 3}},
      {"[\\v]",
       RX_NONE,
       "a\x0b"
       "b v",
       1,
       2,
       {},
       {"\x0b"},
       {1, 2}},
      {"(\?<!\\w)cat", RX_NONE, "cat bobcat _cat (cat", 0, 3, {}, {"cat", "cat"}, {0, 3, 17, 20}},
      {"<.+\?>", RX_NONE, "<a><b>", 0, 3, {}, {"<a>", "<b>"}, {0, 3, 3, 6}},
      {"(\?P<q>['\"]).*\?(\?P=q)",
       RX_NONE,
       "say \"hi\" and 'yo' \"x",
       4,
       8,
       {"\""},
       {"\"hi\"", "'yo'"},
       {4, 8, 13, 17}},
      {"(a)(b)\?", RX_NONE, "ab a", 0, 2, {"a", "b"}, {"ab", "a"}, {0, 2, 3, 4}},
      {"straße",
       RX_IGNORECASE,
       "STRASSE Straße STRAßE",
       8,
       14,
       {},
       {"Straße", "STRAßE"},
       {8, 14, 15, 21}},
      {"k", RX_IGNORECASE, "KKk", 0, 1, {}, {"K", "K", "k"}, {0, 1, 1, 2, 2, 3}},
      {"[a-z]+",
       RX_IGNORECASE,
       "Hello Kelvin ſ",
       0,
       5,
       {},
       {"Hello", "Kelvin", "ſ"},
       {0, 5, 6, 12, 13, 14}},
      {"\\u03c3", RX_IGNORECASE, "Σςσ", 0, 1, {}, {"Σ", "ς", "σ"}, {0, 1, 1, 2, 2, 3}},
      {"^\\w+", RX_MULTILINE, "a\nbc\n", 0, 1, {}, {"a", "bc"}, {0, 1, 2, 4}},
      {"^", RX_MULTILINE, "a\n", 0, 0, {}, {"", ""}, {0, 0, 2, 2}},
      {"\\w+$", RX_MULTILINE, "a\nbc\nd", 0, 1, {}, {"a", "bc", "d"}, {0, 1, 2, 4, 5, 6}},
      {"a.b",
       RX_NONE,
       "a\nb a\x0d"
       "b axb",
       4,
       7,
       {},
       {"a\x0d"
        "b",
        "axb"},
       {4, 7, 8, 11}},
      {"a.b", RX_DOTALL, "a\nb", 0, 3, {}, {"a\nb"}, {0, 3}},
      {"(\?s)a.b", RX_NONE, "a\nb", 0, 3, {}, {"a\nb"}, {0, 3}},
      {"(\?i)ABC", RX_NONE, "xabcx", 1, 4, {}, {"abc"}, {1, 4}},
      {"(\?m)^x", RX_NONE, "x\nx", 0, 1, {}, {"x", "x"}, {0, 1, 2, 3}},
      {"(\?i:a)B", RX_NONE, "AB Ab ab", 0, 2, {}, {"AB"}, {0, 2}},
      {"(\?x) \\d+  # digits [not a class\n  \\s* kg",
       RX_NONE,
       "weighs 12 kg, 3kg",
       7,
       12,
       {},
       {"12 kg", "3kg"},
       {7, 12, 14, 17}},
      {"\\d+ \\s* kg  # comment", RX_VERBOSE, "weighs 12 kg", 7, 12, {}, {"12 kg"}, {7, 12}},
      {"[ ]x", RX_VERBOSE, "a x", 1, 3, {}, {" x"}, {1, 3}},
      {"a\\Z", RX_NONE, "a\na", 2, 3, {}, {"a"}, {2, 3}},
      {"\\Aa", RX_NONE, "aa", 0, 1, {}, {"a"}, {0, 1}},
      {"(\?:(a)|b)+", RX_NONE, "ab", 0, 2, {"a"}, {"ab"}, {0, 2}},
      {"\\.", RX_NONE, "a.b.c", 1, 2, {}, {".", "."}, {1, 2, 3, 4}},
      {"[.]", RX_NONE, "a.b", 1, 2, {}, {"."}, {1, 2}},
      {"\\t|\\n", RX_NONE, "a\tb\nc", 1, 2, {}, {"\t", "\n"}, {1, 2, 3, 4}},
      {"(\\w+)@(\\w+)\\.com",
       RX_NONE,
       "x@y.com, foo@bar.com",
       0,
       7,
       {"x", "y"},
       {"x@y.com", "foo@bar.com"},
       {0, 7, 9, 20}},
      {"[\\d\\-]+", RX_NONE, "12-34 5", 0, 5, {}, {"12-34", "5"}, {0, 5, 6, 7}},
      {"\\$\\s\?\\d+(\?:\\.\\d+)\?",
       RX_NONE,
       "$5,000 and $ 12.50 $\u00a07",
       0,
       2,
       {},
       {"$5", "$ 12.50", "$\u00a07"},
       {0, 2, 11, 18, 19, 22}},
      {"(\?u)\\w", RX_NONE, "é", 0, 1, {}, {"é"}, {0, 1}},
      {"\\w+(\?=!)", RX_NONE, "hey! you", 0, 3, {}, {"hey"}, {0, 3}},
      {"(\?<=\\$)\\d+", RX_NONE, "cost $42", 6, 8, {}, {"42"}, {6, 8}},
      {"[[:a]]", RX_NONE, "a] [x :]", 0, 2, {}, {"a]", ":]"}, {0, 2, 6, 8}},
      {"[\\[\\]]", RX_NONE, "a[b]", 1, 2, {}, {"[", "]"}, {1, 2, 3, 4}},
      {"\\u00e9+", RX_NONE, "eeéée", 2, 4, {}, {"éé"}, {2, 4}},
      {"\\b\\w", RX_NONE, "été ok", 0, 1, {}, {"é", "o"}, {0, 1, 4, 5}},
      {"(\?:\\r\\n|\\n)", RX_NONE, "a\x0d\nb\nc", 1, 3, {}, {"\x0d\n", "\n"}, {1, 3, 4, 5}},
      {"(x)(y)\?(z)", RX_NONE, "xz xyz", 0, 2, {"x", "", "z"}, {"xz", "xyz"}, {0, 2, 3, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Regex re(c.pattern, c.flags);
    auto m = re.search(c.text);
    // Stops before the first match is used if its presence is wrong.
    ASSERT_EQ(m.has_value(), c.first_start >= 0) << c.text;
    if (m) {
      // Code points and bytes part ways after the first non-ASCII character: in "café menu" the
      // second word starts at code point 5 but at byte 6.
      EXPECT_EQ(static_cast<long>(m->start_cp()), c.first_start);
      EXPECT_EQ(static_cast<long>(m->end_cp()), c.first_end);
      Strings groups;
      for (size_t g = 1; g <= m->group_count(); ++g)
        groups.push_back(m->group(static_cast<int>(g)));
      EXPECT_EQ(groups, c.first_groups);
    }
    Strings all;
    std::vector<size_t> spans;
    for (const auto& f : re.finditer(c.text)) {
      all.push_back(f.group());
      spans.push_back(f.start_cp());
      spans.push_back(f.end_cp());
    }
    EXPECT_EQ(all, c.all) << c.text;
    EXPECT_EQ(spans, c.spans) << c.text;
  }
}

// Covers the replacement template: \g<name>, \g<0> for the whole match, numbered groups and octal
// escapes. \11 means group 11, and \g<1>0 is the way to write group 1 followed by a zero, hence
// "kja0". A group that did not match inserts nothing.
TEST(Regex, SubLikePython) {
  struct Case {
    const char* pattern;
    unsigned flags;
    const char* repl;
    std::string text;
    // Zero means no limit; 1 replaces the first match only.
    size_t count;
    // A std::string, because one result holds a NUL byte that a C string would end at.
    std::string out;
  } cases[] = {
      {"(\?P<year>\\d{4})-(\?P<m>\\d\\d)", RX_NONE, "\\g<m>/\\g<year>", "on 2024-05 and 1999-12.",
       0, "on 05/2024 and 12/1999."},
      {"(\\d+)-(\\d+)", RX_NONE, "\\2.\\1 [\\g<0>]", "10-20, 3-4", 0, "20.10 [10-20], 4.3 [3-4]"},
      {"(\\d+)-(\\d+)", RX_NONE, "\\2.\\1", "10-20, 3-4", 1, "20.10, 3-4"},
      {"x*", RX_NONE, "-", "abxd", 0, "-a-b--d-"},
      {"", RX_NONE, "-", "hé", 0, "-h-é-"},
      {"(a)|b", RX_NONE, "[\\1]", "ab", 0, "[a][]"},
      {"\\s+", RX_NONE, " ", "a \u00a0\u3000b\n\nc", 0, "a b c"},
      {"o", RX_NONE, "\\n\\t\\\\\\&", "o", 0, "\n\t\\\\&"},
      {"(o)", RX_NONE, "\\101\\0\\1", "o", 0, "A\x00o"s},
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", RX_NONE, "\\11\\10\\g<1>0", "abcdefghijk", 0, "kja0"},
      {"\\b", RX_NONE, "|", "ab cd", 0, "|ab| |cd|"},
      {"^", RX_MULTILINE, "> ", "a\nb\n", 0, "> a\n> b\n> "},
      {"$", RX_MULTILINE, ";", "a\nb", 0, "a;\nb;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Regex(c.pattern, c.flags).sub(c.text, c.repl, c.count), c.out) << c.repl;
  }
}

// Captured groups are placed between the parts, with "" for one that did not match: (,)|(;) on
// "a,b;c" yields a comma and "" after a, then "" and a semicolon after b. Empty matches split as
// well, which is why x* cuts between b and c.
TEST(Regex, SplitLikePython) {
  struct Case {
    const char* pattern;
    unsigned flags;
    std::string text;
    // Zero means no limit. With 2 the rest of the text stays whole, as in "c,d".
    size_t maxsplit;
    Strings parts;
  } cases[] = {
      {"\\b", RX_NONE, "a b", 0, {"", "a", " ", "b", ""}},
      {"x*", RX_NONE, "axbc", 0, {"", "a", "", "b", "c", ""}},
      {"(,)|(;)", RX_NONE, "a,b;c", 0, {"a", ",", "", "b", "", ";", "c"}},
      {"\\s*", RX_NONE, "ab c", 0, {"", "a", "b", "", "c", ""}},
      {",", RX_NONE, "a,b,c,d", 2, {"a", "b", "c,d"}},
      {"(-)", RX_NONE, "a-b-c", 1, {"a", "-", "b-c"}},
      {"[\\s,]+", RX_NONE, " a, b\u2028c ", 0, {"", "a", "b", "c", ""}},
      {"\\W+", RX_NONE, "Words, words, words.", 0, {"Words", "words", "words", ""}},
      {"(\\W+)",
       RX_NONE,
       "Words, words, words.",
       0,
       {"Words", ", ", "words", ", ", "words", ".", ""}},
      {"^$", RX_MULTILINE, "\na\n\nb", 0, {"", "\na\n", "\nb"}},
      {"q", RX_NONE, "", 0, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Regex(c.pattern, c.flags).split(c.text, c.maxsplit), c.parts) << c.text;
  }
}

// Letters, digits, the underscore and non-ASCII characters stay as they are. Space and tab are
// escaped too, which keeps them literal when the pattern is used with RX_VERBOSE.
TEST(Regex, EscapeLikePython) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a.b*c", "a\\.b\\*c"},
      {"hello world_1", "hello\\ world_1"},
      {"é-é", "é\\-é"},
      {"\t#&~", "\\\t\\#\\&\\~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(regex_escape(c.in), c.out);
    // The purpose of escaping: the result, used as a pattern, must match the original text in
    // full.
    EXPECT_TRUE(Regex(regex_escape(c.in)).fullmatch(c.in).has_value()) << c.in;
  }
}

TEST(Regex, DollarMatchesOnlyAtTheVeryEnd) {
  // Unlike Python's default, "$" does not match before a final newline.
  EXPECT_FALSE(Regex("a$").search("a\n"));
  EXPECT_TRUE(Regex("a$").search("xa"));
  // With RX_MULTILINE "$" also matches before a newline, so the same text is now found.
  EXPECT_TRUE(Regex("a$", RX_MULTILINE).search("a\n"));
  EXPECT_FALSE(Regex("a\\Z").search("a\n"));
  EXPECT_TRUE(Regex("a\\Z").search("ba"));
}

TEST(Regex, MatchFullmatchAndPositions) {
  Regex re("(?P<word>\\w+)(?P<bang>!)?");
  // Each é takes two bytes, so the word ends at byte 5 but at code point 3.
  std::string text = "\xC3\xA9t\xC3\xA9 ok!";  // "été ok!"
  auto m = re.match(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("word"), "\xC3\xA9t\xC3\xA9");
  EXPECT_FALSE(m->matched("bang"));
  // A group that took no part has no position; its text alone would not tell it from an empty
  // match.
  EXPECT_EQ(m->start("bang"), RegexMatch::NPOS);
  // An unknown name gives empty text and does not throw.
  EXPECT_EQ(m->group("nope"), "");
  EXPECT_EQ(m->end(), 5u);
  EXPECT_EQ(m->end_cp(), 3u);
  EXPECT_FALSE(re.match(text, 5));  // a space at byte 5
  m = re.match(text, 6);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(), "ok!");
  // Byte 6 is code point 4: the three letters of the first word and the space come before it.
  EXPECT_EQ(m->start_cp(), 4u);
  EXPECT_EQ(m->group(2), "!");
  // Unlike group, groups returns optionals, which keep an unmatched group apart from an empty one.
  EXPECT_EQ(m->groups(), (std::vector<std::optional<std::string>>{"ok", "!"}));
  m = re.search(text, 2);  // starts inside the word; look-behind still sees the text before
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(), "t\xC3\xA9");
  EXPECT_TRUE(Regex("^\\w").search("ab"));
  EXPECT_FALSE(Regex("^\\w").search("ab", 1));  // "^" is the real start, not pos
  EXPECT_FALSE(Regex("\\w+").fullmatch("ab c"));
  // The first alternative, a, matches but stops short of the end, so fullmatch has to go back and
  // try ab.
  EXPECT_TRUE(Regex("a|ab").fullmatch("ab"));
  EXPECT_TRUE(Regex("b").fullmatch("ab", 1));
  EXPECT_FALSE(Regex("x").search("abc", 99));
  // A position past the end counts as the end, where an empty pattern still matches and "x" does
  // not.
  EXPECT_TRUE(Regex("").search("abc", 99));
  EXPECT_TRUE(Regex("o").contains_match("foo"));
  EXPECT_EQ(Regex("(a)(b)").group_count(), 2u);
}

TEST(Regex, FindallAndCallbackSub) {
  // With a single group findall returns that group; without groups, as in the next check, it
  // returns the whole match.
  EXPECT_EQ(Regex("(\\d+)kg").findall("1kg 22kg x"), (Strings{"1", "22"}));
  EXPECT_EQ(Regex("\\d").findall("a1b2"), (Strings{"1", "2"}));
  // The callback's result is inserted for each match: "1" has length 1 and "22" length 2.
  std::string out = Regex("\\d+").sub(
      "a1b22", [](const RegexMatch& m) { return "<" + std::to_string(m.group().size()) + ">"; });
  EXPECT_EQ(out, "a<1>b<2>");
  // subn also reports how many replacements were made; the limit of 2 leaves the last a alone.
  auto [text, n] = Regex("a").subn("banana", "o", 2);
  EXPECT_EQ(text, "bonona");
  EXPECT_EQ(n, 2u);
}

// Runs the same patterns through finditer, for_each_match, count_matches, test and both forms of
// search, and requires equal results. The patterns include empty matches and optional groups,
// where separate code paths are most likely to drift apart.
TEST(Regex, ViewsAgreeWithOwnedMatches) {
  struct Case {
    const char* pattern;
    std::string text;
  } cases[] = {
      {"(?P<w>\\w+)(-)?", "ab-cd ef\xC3\xA9"},
      {"x*", "axxbx"},
      {"\\b", "ab cd"},
      {"^$", ""},
      {"(a)|(b)", "abba"},
      {"\\s+", "a \u00a0\u3000b\n\nc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Regex re(c.pattern);
    std::vector<RegexMatch> owned = re.finditer(c.text);
    std::vector<RegexMatch> viewed;
    size_t n = re.for_each_match(c.text, [&](const RegexMatchView& v) {
      // Compares addresses, not content: the view has to point into the caller's own text.
      EXPECT_EQ(v.subject().data(), c.text.data());  // no copy
      EXPECT_EQ(v.group_count(), re.group_count());
      // Turned into an owned match so that it can be compared after the walk is over.
      viewed.push_back(v.to_match());
      return true;
    });
    ASSERT_EQ(n, owned.size());
    ASSERT_EQ(viewed.size(), owned.size());
    EXPECT_EQ(re.count_matches(c.text), owned.size());
    for (size_t i = 0; i < owned.size(); ++i) {
      EXPECT_EQ(viewed[i].groups(), owned[i].groups());
      EXPECT_EQ(viewed[i].start(), owned[i].start());
      EXPECT_EQ(viewed[i].end_cp(), owned[i].end_cp());
    }
    auto shared = std::make_shared<const std::string>(c.text);
    // Tries each byte offset, including those inside a multi-byte character, the end itself and
    // one past it.
    for (size_t pos = 0; pos <= c.text.size() + 1; ++pos) {
      auto m = re.search(c.text, pos);
      EXPECT_EQ(re.test(c.text, pos), m.has_value()) << pos;
      auto s = re.search(shared, pos);
      // Must stop here on a mismatch, because s is dereferenced below whenever m has a value.
      ASSERT_EQ(s.has_value(), m.has_value()) << pos;
      if (!m) continue;
      // The match refers to the string held by the shared pointer, not to a copy of it.
      EXPECT_EQ(&s->subject(), shared.get());
      EXPECT_EQ(s->start(), m->start());
      EXPECT_EQ(s->groups(), m->groups());
    }
  }
  // A null pointer is treated as an empty subject: "a" is not found, while "^$" matches.
  EXPECT_FALSE(Regex("a").search(std::shared_ptr<const std::string>()));
  EXPECT_TRUE(Regex("^$").search(std::shared_ptr<const std::string>()));
}

TEST(Regex, ViewGroupsNamesAndEarlyStop) {
  Regex re("(?P<key>\\w+)=(?P<value>\\d+)?");
  std::string text = "a=1 b= c=33";
  std::vector<std::string> seen;
  // Returns the number of matches handed to the callback, including the one at which it asked to
  // stop.
  size_t n = re.for_each_match(text, [&](const RegexMatchView& m) {
    // The question mark records that value took no part in the match, as for "b=".
    seen.push_back(std::string(m.group("key")) + ":" + std::string(m.group("value")) +
                   (m.matched("value") ? "" : "?"));
    EXPECT_EQ(m.start("nope"), RegexMatchView::NPOS);
    // The pattern has two groups; an index beyond them reads as empty text.
    EXPECT_EQ(m.group(7), "");
    // Turns false at the second match, so "c=33" is never visited and n is 2.
    return seen.size() < 2;
  });
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(seen, (Strings{"a:1", "b:?"}));
  // A callback may run other regexes on the same thread.
  Regex inner("\\d");
  size_t digits = 0;
  re.for_each_match(text, [&](const RegexMatchView& m) {
    // The three matches hold 1, 0 and 2 digits, 3 in total.
    digits += inner.count_matches(m.group());
    EXPECT_EQ(m.group("key").size(), 1u);
    return true;
  });
  EXPECT_EQ(digits, 3u);
}

// Broken patterns are refused by the constructor, broken templates when sub is called. The
// templates name a missing group or an unknown name, leave \g< unclosed, use an unknown escape or
// end in a lone backslash.
TEST(Regex, BadPatternsAndTemplatesThrow) {
  // \C (one code unit) is a bad escape in Python, and the JIT cannot run it in UTF mode.
  for (const char* p : {"(", "[a", "a{2,1}", "(?P<x>a)(?P<x>b)", "*a", "\xFF", "a\\Cb"})
    EXPECT_THROW(Regex{p}, std::invalid_argument) << p;
  Regex re("(?P<n>a)");
  for (const char* t : {"\\2", "\\g<9>", "\\g<zz>", "\\g<n", "\\q", "x\\"})
    EXPECT_THROW(re.sub("a", t), std::invalid_argument) << t;
}

// Some 200 KB of JIT code: more than the JIT allocator keeps spare, so compiling it
// needs newly mapped executable memory.
std::string large_alternation(const std::string& prefix) {
  std::string pattern = "(?:";
  // The numbers run in steps of 7919, so the second alternative is the prefix followed by 7919,
  // the text searched for below. The prefix makes two patterns that share no compiled code.
  for (int i = 0; i < 2000; ++i) pattern += (i ? "|" : "") + prefix + std::to_string(i * 7919);
  return pattern + ")";
}

// In a child that may no longer map executable memory (what a service hardened with
// MemoryDenyWriteExecute gets), the JIT cannot compile, and that must be an error.
TEST(Regex, WithoutItsJitARegexRefusesToRun) {
  // Compiled before the fork, so the child inherits the finished code and needs no new executable
  // memory to run it.
  const Regex compiled_before(large_alternation("a"));
  // The restriction cannot be lifted once it is set, so it is applied in a child and the test
  // process keeps its own rights.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Status 77 tells the parent that the kernel refused the setting, which skips the test. _exit
    // ends the child at once, without running the exit handlers and buffered output it shares with
    // the test program.
    if (::prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0L, 0L, 0L) != 0) ::_exit(77);
    // Assertions in the child would not reach the parent, so each failure sets one bit: a status
    // of 5 means that both the fresh pattern and the anchored form ran.
    int status = 0;
    try {
      Regex fresh(large_alternation("b"));
      status |= 1;
    } catch (const RegexJitError&) {
    }
    try {
      // Its search form was compiled before; its anchored form is made on first use.
      if (!compiled_before.search("x a7919 y")) status |= 2;
      compiled_before.match("a7919");
      // Reached only when match returns without throwing, which is the failure here.
      status |= 4;
    } catch (const RegexJitError&) {
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this kernel cannot deny executable memory";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: compiled without JIT, 2: search failed, "
                                       "4: anchored form ran without JIT";
}

// The subject ends in b, so there is no match to find. Plain backtracking would try the 2^4999
// ways to divide 5000 letters among the repeats of the group before giving up, so the calls have
// to be cut short.
TEST(Regex, RunawayBacktrackingIsNoMatch) {
  Regex re("(a+)+$");
  std::string text(5000, 'a');
  text += "b";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(re.search(text));
  EXPECT_FALSE(re.match(text));
  EXPECT_FALSE(re.fullmatch(text));
  // With no match to replace or split at, the text comes back unchanged and as a single part.
  EXPECT_EQ(re.sub(text, "x"), text);
  EXPECT_EQ(re.split(text), Strings{text});
  // Not a speed test: only guards against an unbounded hang.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

TEST(Regex, InvalidUtf8SubjectNeverCrashes) {
  Regex re("\\w+|\\s");
  std::string text =
      "ab\xFF\xFE"
      "cd\xC3 \xE2\x82";
  auto all = re.findall(text);
  // Invalid bytes belong to no match and end the word next to them. The space after the cut-off
  // \xC3 is still found, so a broken sequence does not swallow a valid character.
  EXPECT_EQ(all, (Strings{"ab", "cd", " "}));
  EXPECT_NO_THROW(re.sub(text, "-"));
  EXPECT_NO_THROW(Regex("").split(text));
}

TEST(Regex, IncompleteTailDoesNotReadPastTheSubject) {
  // A subject that ends inside a multi-byte sequence must be matched the same whatever
  // bytes happen to follow it in memory.
  Regex boundary("\\b");
  // These tails end in the middle of a character or hold stray bytes. \xd7 followed by \x90 would
  // be a Hebrew letter and so have word boundaries of its own, which a read past the end would
  // report.
  for (std::string tail : {"\xd7", "\xf1\xf1", "\xf0", "\xe4\xb8", "a\xd7", "?\xbd", "\xff"}) {
    for (std::string after : {"\x90", "\x9d\x90\x80", "\xb8\x80", "\x80\x80\x80\x80"}) {
      std::string buffer = tail + after + "zz";
      // The view covers the tail alone, while the bytes that could complete it lie right behind it
      // in the same buffer.
      std::string_view view(buffer.data(), tail.size());
      // The baseline is a copy in its own string, where the buffer's following bytes are not
      // present.
      auto expected = boundary.finditer(std::string(view));
      auto got = boundary.finditer(view);
      ASSERT_EQ(got.size(), expected.size()) << tail;
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].start(), expected[i].start());
      EXPECT_EQ(boundary.search(view).has_value(), !expected.empty());
      EXPECT_EQ(boundary.test(view), !expected.empty());
      EXPECT_EQ(boundary.count_matches(view), expected.size());
      EXPECT_EQ(boundary.sub(view, "|"), boundary.sub(std::string(view), "|"));
    }
  }
}

TEST(Regex, UsableFromManyThreads) {
  // One object shared by the threads. Its anchored form is made on first use, so the eight threads
  // may all ask for it at the same moment.
  static const Regex RE("(\\w+)@(\\w+)");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto m = RE.match("user@host");
        // Counts a round only if both calls succeed, so one failure in 4000 shows up in the total.
        // Assertions stay on the main thread, after the joins.
        if (m && m->group(2) == "host" && RE.fullmatch("a@b")) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8 * 500);
}

TEST(Regex, MovedRegexStillWorks) {
  Regex a("b+");
  // From here on only b is used; it must own both the compiled pattern and its source text.
  Regex b(std::move(a));
  EXPECT_EQ(b.sub("abbbc", "-"), "a-c");
  EXPECT_EQ(b.pattern(), "b+");
}

}  // namespace
}  // namespace kestrane
