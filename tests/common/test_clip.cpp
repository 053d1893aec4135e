/*
 * Checks how clip_trace_text turns a JSON value, or plain text, into text of a limited length.
 * Tables pair a value and a limit with the exact text expected, and marker builds the notice that
 * follows a cut. The limit counts code points of the converted text, so lists and numbers are
 * clipped by their written form.
 */
#include "backend/common/clip.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kestrane {
namespace {

// n is the length in code points minus the limit. White space trimmed from the kept prefix is not
// added: 11 code points at limit 6 give 5, even if the prefix then shrinks from 6 to 2.
std::string marker(size_t n) { return " ... [truncated " + std::to_string(n) + " chars]"; }

TEST(Clip, FalsyValuesGiveEmptyText) {
  for (const Json& v :
       {Json(), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    EXPECT_EQ(clip_trace_text(v), "") << v.dump();
    EXPECT_EQ(clip_trace_text(v, 1), "") << v.dump();
  }
}

TEST(Clip, ValuesAreTurnedIntoText) {
  struct Case {
    Json value;
    size_t limit;
    std::string expected;
  } cases[] = {
      {true, 2, "Tr" + marker(2)},
      {true, 10, "True"},
      {-12, 10, "-12"},
      {1e-05, 10, "1e-05"},
      {250000.0, 10, "250000.0"},
      {1e16, 10, "1e+16"},
      {std::numeric_limits<double>::quiet_NaN(), 10, "nan"},
      {Json::array({"it's", nullptr, false, 0, 0.0, "a\\b\n"}), 100,
       "[\"it's\", None, False, 0, 0.0, 'a\\\\b\\n']"},
      {Json{{"k", "v"}, {"n", Json::array({true})}}, 100, "{'k': 'v', 'n': [True]}"},
      {Json::array({1, 2, 3}), 4, "[1," + marker(5)},
  };
  // [1, 2, 3] has 9 characters; limit 4 keeps "[1, ", the trim drops the space, and 9 - 4 = 5 are
  // reported.
  for (const auto& c : cases) EXPECT_EQ(clip_trace_text(c.value, c.limit), c.expected);
}

TEST(Clip, CutsByCodePointsAndTrimsOnlyTheEndOfThePrefix) {
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  } cases[] = {
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcde" + marker(1)},
      {"  fits  ", 8, "  fits  "},
      {" a  \t bcdef", 6, " a" + marker(5)},
      {"     xyz", 5, marker(3)},
      {"ab\xE3\x80\x80"
       "cd",
       3, "ab" + marker(2)},  // U+3000 is white space
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       10,
       "\xC3\xA9\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"\xC3\xA9\xF0\x9F\x98\x80x", 2, "\xC3\xA9\xF0\x9F\x98\x80" + marker(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip_trace_text(c.text, c.limit), c.expected) << c.text;
    // A string wrapped in Json must clip like the bare text, without gaining quotes.
    EXPECT_EQ(clip_trace_text(Json(c.text), c.limit), c.expected) << c.text;
  }
}

TEST(Clip, DefaultLimitIs4000) {
  std::string text(4001, 'x');
  EXPECT_EQ(clip_trace_text(text), std::string(4000, 'x') + marker(1));
  EXPECT_EQ(clip_trace_text(std::string(4000, 'x')), std::string(4000, 'x'));
  EXPECT_EQ(clip_trace_text("literal"), "literal");
}

}  // namespace
}  // namespace kestrane
