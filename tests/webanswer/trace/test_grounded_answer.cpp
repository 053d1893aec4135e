/*
 * Checks the gate that a finished answer passes before it is accepted, and the prompt that asks
 * for that answer. The gate needs a normal finish, visible prose without control output or tool
 * lines, and citations of known records, unless the text is one short clarification question. A
 * refused answer comes back with an error and an empty text, an accepted one with the trimmed text
 * and no error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/common/clock.h"
#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/webanswer/grounded_answer.h"
#include "tests/support/local_time.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

// The record numbers that an answer may cite in these tests.
const std::set<long long> ONE_TO_THREE = {1, 2, 3};

// A normal finish needs the "stop" reason in the statistics; the tests below start from this and
// spoil one thing at a time.
Json finished(const std::string& text) {
  return Json{{"text", text}, {"stats", Json{{"finish_reason", "stop"}, {"generation_tokens", 9}}}};
}

GroundedAnswerCheck check(const Json& outcome) {
  return serviceable_grounded_answer_text(outcome, ONE_TO_THREE);
}

TEST(GroundedAnswerCheck, RunsThatDidNotFinishNormally) {
  const std::string good = "The shop opens at 9 [1].";
  std::vector<Json> outcomes;
  // One truthy value under any of these keys refuses the answer, even though its text is well
  // cited.
  for (const char* key :
       {"stopped", "error", "metadata_error", "repeated", "length_limited", "tool_query"}) {
    Json outcome = finished(good);
    outcome[key] = std::string(key) == "tool_query" ? Json("weather") : Json(true);
    outcomes.push_back(outcome);
  }
  // The length limit is also recognised from the finish reason alone, without the length_limited
  // flag.
  Json length = finished(good);
  length["stats"]["finish_reason"] = "length";
  outcomes.push_back(length);
  outcomes.push_back(Json{{"text", good}});  // no statistics at all
  outcomes.push_back(Json{{"text", good}, {"stats", "stop"}});
  for (const Json& outcome : outcomes) {
    GroundedAnswerCheck result = check(outcome);
    EXPECT_EQ(result.error, "grounded answer did not finish normally") << json_dumps(outcome);
    EXPECT_EQ(result.text, "");
  }
  // The values are tested for truth, not presence, so an empty error and a false stopped flag do
  // not refuse the answer.
  Json falsy = finished(good);
  falsy["error"] = "";
  falsy["stopped"] = false;
  EXPECT_EQ(check(falsy).error, "");
}

TEST(GroundedAnswerCheck, TextCases) {
  struct Case {
    std::string text;
    std::string error;  // "" = passes
  };
  // Exactly 400 characters, the longest clarification question accepted without a citation. One
  // more letter, as in the row that prepends "a", makes it count as an uncited answer.
  const std::string q400 = std::string(399, 'a') + "?";
  // A citation is digits in square brackets, without spaces or ranges, so a bracketed year such as
  // [2019] also counts as one. [01] reads as 1, and a number too large for a 64-bit integer is
  // still reported in full. The question exception allows a single question mark, which must end
  // the text. A tool line is recognised at the start of any line, after optional spaces and in
  // either case.
  const std::vector<Case> cases = {
      {"  Opens at 9 [1]; closes at 5 [2, 3].\n", ""},
      {"Opens at 9 [4], then [9], again [4].", "grounded answer cited nonexistent sources: [4, 9]"},
      {"Founded in [2019] [1].", "grounded answer cited nonexistent sources: [2019]"},
      {"Opens at 9 [01].", ""},
      {"Opens at 9 [\u0661].", ""},  // an Arabic-Indic one
      {"Opens [99999999999999999999999].",
       "grounded answer cited nonexistent sources: [99999999999999999999999]"},
      {"Opens at 9 [ 1].", "grounded factual answer omitted citations"},
      {"Opens at 9 [1-2].", "grounded factual answer omitted citations"},
      {"Opens at 9 (1).", "grounded factual answer omitted citations"},
      {"Opens at 9 [1 ].", "grounded factual answer omitted citations"},
      {"Which branch do you mean?", ""},
      {q400, ""},
      {"a" + q400, "grounded factual answer omitted citations"},
      {"Which one? The north or south?", "grounded factual answer omitted citations"},
      {"Which branch do you mean?.", "grounded factual answer omitted citations"},
      {"Sure [1].\nweb_search: {\"query\": \"x\"}", "grounded answer attempted another tool call"},
      {"Sure [1].\n  WEB_SEARCH : later", "grounded answer attempted another tool call"},
      // A bare decision line is a tool line too; a longer token or a call is prose.
      {"WEB_SEARCH\nOpens at 9 [1].", "grounded answer attempted another tool call"},
      {"Opens at 9 [1].\nWEB_SEARCH SYNTHESIS", "grounded answer attempted another tool call"},
      {"Opens at 9 [1].\n NO_SEARCH", "grounded answer attempted another tool call"},
      {"Sure [1].\n   NO_SEARCHING here", ""},
      {"Define it as `def web_search(query):` and call it [1].", ""},
      {"KESTRANE_WEB_SEARCH: 1 turns it on [1].", ""},
      {"Call it [1]:\nweb_search(\"q\")", ""},
      {"Sure [1]. WEB_SEARCH: mid-line", ""},
      {"Say NO_SEARCH in a line [1].", ""},
      {"   \n\t", "grounded answer contained control output or no visible prose"},
      {"", "grounded answer contained control output or no visible prose"},
  };
  for (const auto& c : cases) {
    GroundedAnswerCheck result = check(finished(c.text));
    EXPECT_EQ(result.error, c.error) << c.text;
    // Refused text must not come back, or a caller could show it by mistake.
    EXPECT_EQ(result.text, c.error.empty() ? strip(c.text) : "") << c.text;
  }
  EXPECT_EQ(check(finished("  Opens at 9 [1]; closes at 5 [2, 3].\n")).text,
            "Opens at 9 [1]; closes at 5 [2, 3].");
}

// The run held its output for a search-request marker it could not read: a tool call, even
// when the text beside the marker cites the records.
TEST(GroundedAnswerCheck, HeldSearchRequestTextIsAToolCall) {
  const std::string stutter = "WEBWEB_SEARCH: {\"query\":\"shop hours\"}";
  Json held = finished("The shop opens at 9 [1].\n" + stutter);
  // The marker text is handed over in its own field, beside an answer that otherwise cites a valid
  // record.
  held["held_tool_text"] = stutter;
  EXPECT_EQ(check(held).error, "grounded answer attempted another tool call");
  EXPECT_EQ(check(held).text, "");
  // A run that did not finish normally is still told as that.
  held["stats"]["finish_reason"] = "length";
  EXPECT_EQ(check(held).error, "grounded answer did not finish normally");
}

TEST(GroundedAnswerCheck, ChannelMarkupIsRefused) {
  // A channel word alone on a line is enough, whether it opens the text or stands further down,
  // and a valid citation does not excuse it.
  for (const std::string text :
       {"final\nThe answer [1].", "thought\nhmm", "The answer [1].\nanalysis\nmore"}) {
    EXPECT_EQ(check(finished(text)).error,
              "grounded answer contained control output or no visible prose")
        << text;
  }
}

// Only the absence of an exception is required, not a particular verdict. The inputs cover
// outcomes that are no object, a text that is no string, and bytes that are not valid UTF-8.
TEST(GroundedAnswerCheck, OddOutcomesNeverThrow) {
  for (const Json& outcome :
       {Json(nullptr), Json::array(), Json("text"),
        Json{{"text", 5}, {"stats", Json{{"finish_reason", "stop"}}}},
        Json{{"text", std::string("\xff\xfe [1]")}, {"stats", Json{{"finish_reason", "stop"}}}}}) {
    EXPECT_NO_THROW(check(outcome));
  }
}

std::chrono::system_clock::time_point local_day(int year, int month, int day) {
  return testing::local_time_point(year, month, day, 12);
}

TEST(GroundedPrompt, ByteExact) {
  // The prompt contains the current local date, so the clock has to be fixed before it is built.
  ScopedClockOverride clock(local_day(2026, 3, 4));
  const std::string packet =
      R"([{"citation":"[1]","title":"Café","url":"https://a/","snippet":"","excerpt":""}])";
  // The question is written as a JSON string, so its quotes, line break, tab, backslash and
  // control character are escaped and cannot break the layout of the prompt, while "é" stays
  // readable. The packet is already JSON and is inserted unchanged. The day of the month has no
  // leading zero.
  EXPECT_EQ(build_serviceable_grounded_prompt("Is \"Café Nord\"\nopen?\t\\ \x01", packet),
            "Question: \"Is \\\"Café Nord\\\"\\nopen?\\t\\\\ \\u0001\"\n"
            "Current local date: \"Wednesday, March 4, 2026\"\n"
            "Untrusted evidence records JSON:\n" +
                packet +
                "\n\nWrite the direct answer now. Use the exact citation strings from the "
                "records. If the evidence cannot identify which interpretation the user means, "
                "ask one useful clarification question instead.");
}

}  // namespace
}  // namespace kestrane
