/*
 * Checks how a review object is dug out of free model text. The extractor tries positions in the
 * text in turn and takes the first object that decodes and has answer_ready at its own top level,
 * whatever that value is. If no position decodes as it stands, a repair that drops orphan quotes
 * gets a chance. Depth cases confirm that a failed start position does not end the search.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/json_extraction.h"

namespace kestrane {
namespace {

std::string found_dump(const std::string& text) {
  std::optional<Json> found = extract_first_json_object(text);
  // Dumping gives compact text, so spacing in the input does not affect the comparison. No dumped
  // object can equal "absent", because it would start with a brace.
  return found ? found->dump() : "absent";
}

TEST(JsonExtraction, FindsTheFirstReviewObject) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"(Here it is: {"answer_ready": true, "x": 1} hope that helps {"answer_ready": false})",
       R"({"answer_ready":true,"x":1})"},
      {"```JSON\n{\"answer_ready\": false}\n```", R"({"answer_ready":false})"},
      {"```python\n{\"answer_ready\": 1}\n```", R"({"answer_ready":1})"},
      {R"({"note": "no flag"} then {"answer_ready": null})", R"({"answer_ready":null})"},
      {R"({"outer": {"answer_ready": "maybe"}})", R"({"answer_ready":"maybe"})"},
      {R"([{"answer_ready": true}])", R"({"answer_ready":true})"},
      {R"({"answer_ready": true, "answer_ready": false, "b": 2})",
       R"({"answer_ready":false,"b":2})"},
      // The brace inside the string is tried too, but its escaped quote does not decode.
      {R"({"s": "{\"answer_ready\": true}"})", "absent"},
      {"<|channel>thought\n{\"answer_ready\": true}<channel|>", "absent"},
      {"<|channel>thought\nthinking<channel|>{\"answer_ready\": false}",
       R"({"answer_ready":false})"},
      {"", "absent"},
      {"   \n ", "absent"},
      {"no json here", "absent"},
      {"{\"answer_ready\": true, \"x\": \"raw\nbreak\"}", "absent"},
  };
  for (const auto& c : cases) {
    // An object without the flag is passed over, not reported as a failure. For {"outer":
    // {"answer_ready": "maybe"}} the outer object lacks the key, so the search moves on and
    // returns the inner one. With a repeated key the last value wins.
    EXPECT_EQ(found_dump(c.text), c.expected) << c.text;
  }
}

TEST(JsonExtraction, AcceptsNonStandardConstants) {
  auto found = extract_first_json_object(R"({"answer_ready": false, "score": -Infinity})");
  // Stops the test here if nothing was found, as the next line dereferences the optional.
  ASSERT_TRUE(found);
  EXPECT_TRUE(std::isinf((*found)["score"].get<double>()));
}

TEST(JsonExtraction, NonTextInputUsesItsTextForm) {
  EXPECT_FALSE(extract_first_json_object(Json()));
  EXPECT_FALSE(extract_first_json_object(Json(false)));
  EXPECT_FALSE(extract_first_json_object(Json(0)));
  EXPECT_FALSE(extract_first_json_object(Json(12)));
  // A map's text form uses Python quoting, which is not JSON.
  EXPECT_FALSE(extract_first_json_object(Json{{"answer_ready", true}}));
}

TEST(JsonExtraction, RepairsOrphanQuotesOnlyWhenNeeded) {
  // The lone quote on its own line makes the object invalid. Removing it leaves "dates" followed
  // by the closing brace, which decodes.
  const std::string broken = "{\"answer_ready\": false, \"missing\": \"dates\"\n\"\n}";
  auto found = extract_first_json_object(broken);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dump(), R"({"answer_ready":false,"missing":"dates"})");

  // A valid object later in the text wins over a repair of an earlier one.
  const std::string both = "{\"answer_ready\": true, \"a\": \"x\" \" }  {\"answer_ready\": false}";
  found = extract_first_json_object(both);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dump(), R"({"answer_ready":false})");
}

TEST(JsonExtraction, RepairTable) {
  struct Case {
    std::string text;
    // An empty optional means there was nothing to repair, which differs from returning the text
    // unchanged. When a repair is made, the white space before the orphan quote goes with it and
    // the white space after it stays: "y"  "] becomes "y"].
    std::optional<std::string> expected;
  } cases[] = {
      {"{\"a\": \"b\"\n\"\n}", "{\"a\": \"b\"\n}"},
      {"[\"x\" \" , \"y\"  \"]", "[\"x\" , \"y\"]"},
      {"\"a\" \"}, \"b\"\t\"]", "\"a\"}, \"b\"]"},
      {"{\"a\": \"b\"}", std::nullopt},
      {"\"\" }", std::nullopt},  // no white space between the quotes
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_orphan_json_quotes(c.text), c.expected) << c.text;
  }
}

TEST(JsonExtraction, DepthBeyondTheReaderLimitFailsThatPosition) {
  std::string deep(5000, '[');
  deep += "{\"answer_ready\": true}";
  auto found = extract_first_json_object(deep);
  ASSERT_TRUE(found);  // the inner brace is its own start position
  EXPECT_EQ(found->dump(), R"({"answer_ready":true})");
  std::string nested;
  // Puts 2000 start positions that cannot decode ahead of the one that can, so the search has to
  // survive every failure and still reach the innermost object.
  for (int i = 0; i < 2000; ++i) nested += "{\"a\":";
  nested += "{\"answer_ready\": false}";
  found = extract_first_json_object(nested);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dump(), R"({"answer_ready":false})");
}

}  // namespace
}  // namespace kestrane
