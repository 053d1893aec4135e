/*
 * Checks the JSON writer and reader against the output, values and error texts of Python's json
 * module, and covers options and limits of their own. The bulk of the cases are rows of two
 * tables, WRITER_CASES and READER_CASES, pulled in from an include file that relies on the two
 * structs declared before it. Writer rows are first read with json_loads, and values read are
 * compared through json_dumps, so a fault in one half can show up in tests of the other. The
 * remaining tests spell out single rules: duplicate keys, number kinds, depth, broken UTF-8 and
 * error positions.
 */
#include "backend/common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kestrane {
namespace {

// Rows in the included table are laid out by position, so a field added or moved here has to be
// changed there too.
struct WriterCase {
  const char* input;  // JSON text of the value
  int indent;
  bool sort_keys;
  bool ensure_ascii;
  const char* expected;  // Python's json.dumps
};

// When ok is false, error is compared and dumped and end are ignored; when it is true, it is the
// other way round.
struct ReaderCase {
  const char* text;
  long pos;          // -1: json_loads; else json_raw_decode at this byte offset
  bool strict_mode;  // duplicate keys and NaN/Infinity refused
  bool ok;
  const char* dumped;  // json.dumps of the value read
  size_t end;          // bytes
  const char* error;
};

#include "tests/common/json_cases.inc"

TEST(JsonDumps, MatchesPythonForNestedValuesInEveryForm) {
  for (const auto& c : WRITER_CASES) {
    JsonParse in = json_loads(c.input);
    // Stops here if the input cannot be read, since a dump of the null value would only hide the
    // cause.
    ASSERT_TRUE(in.ok) << c.input << ": " << in.error;
    JsonDumpOptions options;
    options.indent = c.indent;
    options.sort_keys = c.sort_keys;
    options.ensure_ascii = c.ensure_ascii;
    EXPECT_EQ(json_dumps(in.value, options), c.expected)
        << c.input << " indent=" << c.indent << " sort=" << c.sort_keys
        << " ascii=" << c.ensure_ascii;
  }
}

TEST(JsonDumps, NonFiniteFloatsAndPlainScalars) {
  Json v = Json::array({std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), 12.0, 1e-05, 1e16, 1e15, -0.0,
                        nullptr, true, false, 7, std::uint64_t{18446744073709551615ULL}});
  // Whole doubles keep ".0" so that they read back as floats. The exponent form starts at 1e16,
  // while 1e15 is still written out.
  EXPECT_EQ(json_dumps(v),
            "[NaN, Infinity, -Infinity, 12.0, 1e-05, 1e+16, 1000000000000000.0, -0.0, null, "
            "true, false, 7, 18446744073709551615]");
  EXPECT_EQ(json_dumps(Json("x")), "\"x\"");
  EXPECT_EQ(json_dumps(Json::object()), "{}");
  EXPECT_EQ(json_dumps(Json::array(), {.indent = 2}), "[]");
}

TEST(JsonDumps, CustomSeparatorsAndIndentZero) {
  Json v = Json::parse(R"({"b": [1, 2], "a": {"c": null}})");
  EXPECT_EQ(json_dumps(v, {.sort_keys = true, .item_separator = ",", .key_separator = ":"}),
            R"({"a":{"c":null},"b":[1,2]})");
  // Indent 0 still breaks lines, just without leading spaces. Without sort_keys, "b" stays ahead
  // of "a", in the order of the source text.
  EXPECT_EQ(json_dumps(v, {.indent = 0}), "{\n\"b\": [\n1,\n2\n],\n\"a\": {\n\"c\": null\n}\n}");
}

TEST(JsonDumps, InvalidUtf8AndLoneSurrogates) {
  Json bad = std::string(
      "a\xFF"
      "b\xED\xA0\x80"
      "c");
  // Invalid bytes become U+FFFD; a lone surrogate kept by the reader is escaped back.
  EXPECT_EQ(json_dumps(bad), R"("a\ufffdb\ud800c")");
  // Without escapes a lone surrogate has no valid UTF-8 form, so its three bytes become a single
  // U+FFFD.
  EXPECT_EQ(json_dumps(bad, {.ensure_ascii = false}),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\"");
}

TEST(JsonRead, MatchesPythonValuesPositionsAndErrors) {
  for (const auto& c : READER_CASES) {
    JsonReadOptions options;
    if (c.strict_mode) {
      options.allow_nan = false;
      options.reject_duplicate_keys = true;
    }
    JsonParse r = c.pos < 0 ? json_loads(c.text, options)
                            : json_raw_decode(c.text, static_cast<size_t>(c.pos), options);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(json_dumps(r.value), c.dumped) << c.text;
      EXPECT_EQ(r.end, c.end) << c.text;
    } else {
      EXPECT_EQ(r.error, c.error) << c.text;
      // A failed read leaves no partial value behind.
      EXPECT_TRUE(r.value.is_null()) << c.text;
    }
  }
}

// Reads each row twice, with and without the error text, and requires the same outcome, value, end
// and error position. Callers may thus turn the text off without a change in behaviour.
TEST(JsonRead, WithoutErrorTextOnlyThePositionPartIsLeftOut) {
  for (const auto& c : READER_CASES) {
    JsonReadOptions options;
    if (c.strict_mode) {
      options.allow_nan = false;
      options.reject_duplicate_keys = true;
    }
    auto read = [&](const JsonReadOptions& o) {
      return c.pos < 0 ? json_loads(c.text, o)
                       : json_raw_decode(c.text, static_cast<size_t>(c.pos), o);
    };
    JsonParse full = read(options);
    options.want_error_text = false;
    JsonParse bare = read(options);
    ASSERT_EQ(bare.ok, full.ok) << c.text;
    EXPECT_EQ(json_dumps(bare.value), json_dumps(full.value)) << c.text;
    EXPECT_EQ(bare.end, full.end) << c.text;
    EXPECT_EQ(bare.error_pos, full.error_pos) << c.text;
    // The bare message is the full text up to its ": line L column C (char P)".
    size_t at = full.error.rfind(": line ");
    // Messages without a position part, such as the one for a duplicate key, are the same in both
    // forms.
    EXPECT_EQ(bare.error, at == std::string::npos ? full.error : full.error.substr(0, at))
        << c.text;
  }
  JsonParse r = json_raw_decode("[1]", 10, {.want_error_text = false});
  EXPECT_EQ(r.error, "Expecting value");
  EXPECT_EQ(r.error_pos, 3u);
}

TEST(JsonRead, DuplicateKeyKeepsFirstPositionAndLastValue) {
  JsonParse r = json_loads(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.begin().key(), "a");
  EXPECT_EQ(r.value["a"], 3);
  EXPECT_EQ(r.value.size(), 2u);

  // Many keys (the indexed path) behave the same.
  std::string text = "{";
  // Builds k0 to k39, then repeats k5: the size stays 40, k5 stays at index 5 and its value
  // becomes "last".
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  text += "\"k5\": \"last\"}";
  r = json_loads(text);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.size(), 40u);
  EXPECT_EQ(r.value["k5"], "last");
  EXPECT_EQ(std::next(r.value.begin(), 5).key(), "k5");
  JsonParse refused = json_loads(text, {.reject_duplicate_keys = true});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "duplicate JSON key: k5");
}

// The spelling decides the kind: -0 stays an integer, and 1e2 is a float although it is whole. An
// integer one above the unsigned 64-bit maximum falls back to a float, and 1e400 overflows to
// infinity.
TEST(JsonRead, NumbersKeepTheirKind) {
  JsonParse r = json_loads("[1, -0, 1.0, 1e2, 9223372036854775807, 18446744073709551616, 1e400]");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value[0].is_number_integer());
  EXPECT_TRUE(r.value[1].is_number_integer());
  EXPECT_TRUE(r.value[2].is_number_float());
  EXPECT_TRUE(r.value[3].is_number_float());
  EXPECT_EQ(r.value[4].get<long long>(), std::numeric_limits<long long>::max());
  EXPECT_TRUE(r.value[5].is_number_float());  // beyond 64 bits
  EXPECT_TRUE(std::isinf(r.value[6].get<double>()));
}

TEST(JsonRead, DepthLimit) {
  std::string deep(100000, '[');
  JsonParse r = json_loads(deep);
  EXPECT_FALSE(r.ok);
  // 512 open brackets are accepted; the 513th, at offset 512 and thus column 513, is the one
  // refused.
  EXPECT_EQ(r.error, "Maximum nesting depth exceeded: line 1 column 513 (char 512)");

  std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(json_loads(ok).ok);
  std::string too_deep = std::string(513, '[') + std::string(513, ']');
  EXPECT_FALSE(json_loads(too_deep).ok);
  EXPECT_TRUE(json_loads(too_deep, {.max_depth = 600}).ok);

  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(json_loads(objects, {.max_depth = 1000000}).ok);  // capped, no crash
}

TEST(JsonRead, ControlCharactersAllowedWhenNotStrict) {
  JsonParse r = json_loads("\"a\tb\nc\"", {.strict = false});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "a\tb\nc");
}

TEST(JsonRead, InvalidUtf8InStringsBecomesReplacement) {
  JsonParse r = json_loads(
      "[\"a\xFF"
      "b\"]");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value[0],
            "a\xEF\xBF\xBD"
            "b");
}

TEST(JsonRead, LoneSurrogateEscapesAreKeptAsWtf8) {
  JsonParse r = json_loads(R"("\ud800|\udfff|\ud83d\ude00")");
  ASSERT_TRUE(r.ok);
  // The two lone halves are kept as three bytes each, and the real pair joins into one four-byte
  // character.
  EXPECT_EQ(r.value, "\xED\xA0\x80|\xED\xBF\xBF|\xF0\x9F\x98\x80");
}

TEST(JsonRead, LoneSurrogatesCanReadAsReplacement) {
  JsonReadOptions options;
  options.replace_lone_surrogates = true;
  // Lone high and low halves, a high half before a non-surrogate escape, a reversed pair,
  // a key; a real pair still joins.
  JsonParse r =
      json_loads(R"({"k\udc00": "\ud800|\udfff|\ud800\u0041|\udc00\ud800|\ud83d\ude00"})", options);
  ASSERT_TRUE(r.ok);
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(r.value.begin().key(), "k" + fffd);
  // The reversed pair gives two replacements, one for each half, and the A after the lone high
  // half is not swallowed.
  EXPECT_EQ(r.value.begin().value(),
            fffd + "|" + fffd + "|" + fffd + "A|" + fffd + fffd + "|\xF0\x9F\x98\x80");
}

TEST(JsonRead, ErrorPositionIsAByteOffset) {
  JsonParse r = json_loads("[\"\xC3\xA9\", x]");
  EXPECT_FALSE(r.ok);
  // The message counts code points and error_pos counts bytes. The é before the bad x takes two
  // bytes, so x is char 6 but byte 7.
  EXPECT_EQ(r.error, "Expecting value: line 1 column 7 (char 6)");
  EXPECT_EQ(r.error_pos, 7u);
}

TEST(JsonRead, RawDecodePastTheEnd) {
  JsonParse r = json_raw_decode("[1]", 10);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Expecting value: line 1 column 11 (char 10)");
  // The message names the offset that was asked for, 10, while error_pos is held to the length of
  // the text, 3.
  EXPECT_EQ(r.error_pos, 3u);
}

}  // namespace
}  // namespace kestrane
