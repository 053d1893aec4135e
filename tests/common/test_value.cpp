/*
 * Checks the helpers that give JSON values Python's behaviour: truthiness, lookups that yield null
 * instead of failing, float text, rounding, and `str` and `repr` output. Most tests are tables of
 * inputs with exact expected results, so a change in one digit, quote or sign of zero shows up. No
 * state passes between tests.
 */
#include "backend/common/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Numbers are false only when zero, so NaN is true. Strings and containers are judged by being
// empty and not by content: "0", "false" and an array holding one null are all true.
TEST(Value, TruthinessFollowsPython) {
  struct Case {
    Json value;
    bool expected;
  } cases[] = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {-0.0, false},
      {0.0, false},
      {std::uint64_t{0}, false},
      {1, true},
      {-1, true},
      {0.5, true},
      {NaN, true},
      {INF, true},
      {"", false},
      {" ", true},
      {"false", true},
      {"0", true},
      {Json::array(), false},
      {Json::array({nullptr}), true},
      {Json::object(), false},
      {Json{{"a", nullptr}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(c.value), c.expected) << c.value.dump();
}

TEST(Value, GetNeverThrows) {
  Json obj = {{"a", 1}, {"b", ""}, {"c", "x"}};
  EXPECT_EQ(get(obj, "a"), 1);
  EXPECT_TRUE(get(obj, "missing").is_null());
  EXPECT_TRUE(get(Json::array({1, 2}), "a").is_null());
  EXPECT_TRUE(get(Json("text"), "a").is_null());
  EXPECT_TRUE(get(Json(), "a").is_null());

  // Keys are tried in the order given, not in the object's order: "missing" is absent, "b" is
  // empty, so "c" wins before "a" is reached.
  EXPECT_EQ(first_truthy(obj, {"missing", "b", "c", "a"}), "x");
  EXPECT_TRUE(first_truthy(obj, {"missing", "b"}).is_null());
  EXPECT_TRUE(first_truthy(Json(3), {"a"}).is_null());
}

// Exponent form starts below 0.0001 and at 1e16, with at least two exponent digits. The literal
// 9.999999999999999e15 prints as 1e+16 because doubles of that size are 2 apart: the odd integer
// 9999999999999999 is a tie and rounds to 1e16 when parsed.
TEST(Value, FloatReprIsPythonsRepr) {
  struct Case {
    double x;
    const char* expected;
  } cases[] = {
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {12.0, "12.0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {123456789.123, "123456789.123"},
      {1.5e16, "1.5e+16"},
      {9.999999999999999e15, "1e+16"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e22, "1e+22"},
      {0.00012345, "0.00012345"},
      {-1e-7, "-1e-07"},
      {100.0, "100.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {INF, "inf"},
      {-INF, "-inf"},
      {NaN, "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.x), c.expected) << c.expected;
}

// Ties are judged on the stored double, not on the decimal literal. 0.125 is exact, so it is a
// true tie and goes to the even 0.12, while 2.675 is stored slightly below its literal and gives
// 2.67. With -2 digits, 1250 is 12.5 hundreds and goes to 1200.
TEST(Value, RoundIsHalfEvenOnTheExactBinaryValue) {
  struct Case {
    double x;
    int ndigits;
    double expected;
  } cases[] = {
      {2.675, 2, 2.67},        {0.0625, 3, 0.062},
      {0.125, 2, 0.12},        {0.375, 2, 0.38},
      {2.5, 0, 2.0},           {3.5, 0, 4.0},
      {-2.5, 0, -2.0},         {1234.5, -2, 1200.0},
      {1250.0, -2, 1200.0},    {1350.0, -2, 1400.0},
      {1250.0001, -2, 1300.0}, {-1250.0, -2, -1200.0},
      {5.0, -1, 0.0},          {15.0, -1, 20.0},
      {25.0, -1, 20.0},        {0.001, 2, 0.0},
      {1e300, -300, 1e300},    {123.456, 400, 123.456},
      {123.456, -400, 0.0},    {1.0000000000000002, 15, 1.0},
      {2.345, 2, 2.35},        {0.05, 1, 0.1},
      {0.15, 1, 0.1},          {0.25, 1, 0.2},
      {0.35, 1, 0.3},          {1.45, 1, 1.4},
      {99.95, 1, 100.0},       {9.5, -1, 10.0},
      {95.0, -2, 100.0},       {960.0, -3, 1000.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_round(c.x, c.ndigits), c.expected) << c.x << " " << c.ndigits;
  }
  // `EXPECT_EQ` treats -0.0 and 0.0 as equal, so the kept minus sign needs `signbit`.
  EXPECT_TRUE(std::signbit(py_round(-0.001, 2)));
  EXPECT_TRUE(std::signbit(py_round(-4.0, -1)));
  EXPECT_TRUE(std::isnan(py_round(NaN, 2)));
  EXPECT_EQ(py_round(-INF, 2), -INF);
}

TEST(Value, RoundToIntegerIsHalfEven) {
  struct Case {
    double x;
    long long expected;
  } cases[] = {
      {0.5, 0},
      {1.5, 2},
      {2.5, 2},
      {-0.5, 0},
      {-1.5, -2},
      {3.4999, 3},
      {4611686018427387904.0, 4611686018427387904LL},
      {1e300, std::numeric_limits<long long>::max()},
      {-INF, std::numeric_limits<long long>::min()},
      {NaN, 0},
  };
  // Values beyond the range of `long long` saturate at its limits and NaN gives 0, since casting
  // such doubles directly is undefined behaviour.
  for (const auto& c : cases) EXPECT_EQ(py_round_int(c.x), c.expected) << c.x;
}

TEST(Value, PyStrOfNestedValues) {
  Json v = Json::array({1, "a", "it's", "say \"hi\"", "both '\"", nullptr, true, false, 1.0,
                        Json{{"k", Json::array({1e16, "\n\t\\"})}}, "\xC3\xA9\x01\xE2\x80\x8B"});
  // Python: str([...]) of the same list.
  EXPECT_EQ(py_str(v),
            "[1, 'a', \"it's\", 'say \"hi\"', 'both \\'\"', None, True, False, 1.0, "
            "{'k': [1e+16, '\\n\\t\\\\']}, '\xC3\xA9\\x01\\u200b']");
  // A string at the top level is printed bare by `py_str`; `py_repr` quotes it.
  EXPECT_EQ(py_str(Json("plain 'text'")), "plain 'text'");
  EXPECT_EQ(py_repr(Json("plain 'text'")), "\"plain 'text'\"");
  EXPECT_EQ(py_str(Json()), "None");
  EXPECT_EQ(py_str(Json(-42)), "-42");
  EXPECT_EQ(py_str(Json(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
  EXPECT_EQ(py_str(Json::object()), "{}");
  EXPECT_EQ(py_str(Json{{"x", Json::object()}, {"y", Json::array()}}), "{'x': {}, 'y': []}");
}

TEST(Value, TextOfTurnsFalsyIntoEmpty) {
  EXPECT_EQ(text_of(Json()), "");
  EXPECT_EQ(text_of(Json(false)), "");
  EXPECT_EQ(text_of(Json(0)), "");
  EXPECT_EQ(text_of(Json(0.0)), "");
  EXPECT_EQ(text_of(Json::array()), "");
  EXPECT_EQ(text_of(Json(true)), "True");
  EXPECT_EQ(text_of(Json("  x ")), "  x ");
  EXPECT_EQ(text_of(Json(2.50)), "2.5");
  // NaN is truthy, so it is printed and not blanked.
  EXPECT_EQ(text_of(Json(NaN)), "nan");
  EXPECT_EQ(text_of(Json::array({"a"})), "['a']");
}

}  // namespace
}  // namespace kestrane
