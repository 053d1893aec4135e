/*
 * Checks how statistics of a model run are normalised, judged and reported. Raw statistics are
 * reduced to known keys of the right kind, and the presence of a token count or finish reason
 * decides whether a run has terminal statistics. That decision lets an outcome be marked in place
 * with a length limit or a metadata error. The final event then gathers the outcome into a fixed
 * set of keys, with defaults for whatever is absent or malformed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/generation_stats.h"

namespace kestrane {
namespace {

Json parse(const std::string& text) { return json_loads(text).value; }

std::string compact(const Json& value) { return json_dumps(value); }

// Output keys follow a fixed order whatever the input order, and unknown keys are dropped. A
// boolean is no number here, so true and false are left out. A finish reason of spaces is kept,
// while an empty one is dropped.
TEST(TraceGenerationStats, KeepsNumbersRoundsFloatsAndDropsWrongKinds) {
  struct Case {
    std::string raw, normal;
  };
  // Integers stay integers and 40.0 stays a float. Floats are rounded to three places with exact
  // ties going to the even digit: 2.0625 becomes 2.062, not 2.063.
  const std::vector<Case> cases = {
      {R"({"prompt_tokens": 12, "generation_tokens": 40.0, "prompt_tps": 101.23456,
           "generation_tps": true, "peak_memory": "7 GB", "finish_reason": ""})",
       R"({"prompt_tokens": 12, "generation_tokens": 40.0, "prompt_tps": 101.235})"},
      {R"({"finish_reason": "  ", "generation_tps": 2.0625, "peak_memory": null})",
       R"({"generation_tps": 2.062, "finish_reason": "  "})"},
      {R"({"finish_reason": "stop", "runtime_timing": {"queue_ms": 1.25}, "extra": 1})",
       R"({"finish_reason": "stop", "runtime_timing": {"queue_ms": 1.25}})"},
      {R"({"runtime_timing": [1], "finish_reason": 3, "prompt_tokens": false})", "{}"},
      {"null", "{}"},
      {"[1, 2]", "{}"},
      {R"("stop")", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(trace_generation_stats(parse(c.raw))), c.normal) << c.raw;
  }
}

// The typed chunk goes through the same rounding and drops an empty finish reason just as the JSON
// form does.
TEST(TraceGenerationStats, RuntimeRecordPassesNoTiming) {
  GenerationChunk chunk;
  chunk.prompt_tokens = 7;
  chunk.generation_tokens = 3;
  chunk.prompt_tps = 10.12345;
  chunk.generation_tps = 5.5;
  chunk.peak_memory = 1.0;
  chunk.finish_reason = "length";
  EXPECT_EQ(compact(trace_generation_stats(chunk)),
            R"({"prompt_tokens": 7, "generation_tokens": 3, "prompt_tps": 10.123, )"
            R"("generation_tps": 5.5, "peak_memory": 1.0, "finish_reason": "length"})");
  chunk.finish_reason = "";
  EXPECT_FALSE(trace_generation_stats(chunk).contains("finish_reason"));
}

TEST(TraceGenerationStats, MapTimingIsACopy) {
  Json raw = parse(R"({"runtime_timing": {"a": 1}})");
  Json normal = trace_generation_stats(raw);
  // Changing the source afterwards shows whether the nested timing map is shared. Sharing it would
  // let a later edit alter statistics already taken.
  raw["runtime_timing"]["a"] = 2;
  EXPECT_EQ(normal["runtime_timing"]["a"], 1);
}

// Presence of a number counts, not its size, so zero tokens are enough. A boolean does not count
// as a token count, and prompt tokens alone say nothing about how the run ended.
TEST(GenerationHasTerminalStats, NeedsTokensOrAFinishReason) {
  EXPECT_TRUE(generation_has_terminal_stats(parse(R"({"generation_tokens": 0})")));
  EXPECT_TRUE(generation_has_terminal_stats(parse(R"({"finish_reason": " "})")));
  EXPECT_FALSE(generation_has_terminal_stats(parse(R"({"generation_tokens": true})")));
  EXPECT_FALSE(generation_has_terminal_stats(parse(R"({"prompt_tokens": 5})")));
  EXPECT_FALSE(generation_has_terminal_stats(nullptr));
}

TEST(MarkGenerationCompletionState, TableOfOutcomes) {
  const std::string msg(GENERATION_METADATA_ERROR_MESSAGE);
  struct Case {
    std::string outcome;
    Json max_tokens;
    bool require;
    bool length_limited;
    Json error;  // expected outcome["error"]
  };
  // Without a finish reason, reaching the cap marks the run as length limited: 100 tokens of 100.
  // A finish reason takes precedence, so "stop" with 200 tokens is not limited. An error already
  // present keeps its own message.
  const std::vector<Case> cases = {
      // streamed text, no terminal stats, required: both errors set
      {R"({"text": "Hello", "stats": {"prompt_tokens": 5}})", 100, true, false, msg},
      {R"({"text": "Hello", "stats": null})", 100, true, false, msg},
      // not required: never a metadata error, but the cap still counts
      {R"({"text": "Hello", "stats": {"generation_tokens": 100}})", 100, false, true, nullptr},
      {R"({"text": "Hello", "stats": {"prompt_tokens": 5}})", 100, false, false, nullptr},
      // white-space text, stopped, errored or tool runs are left alone
      {R"({"text": "  \n ", "stats": {}})", 100, true, false, nullptr},
      {R"({"text": "Hi", "stopped": true})", 100, true, false, nullptr},
      {R"({"text": "Hi", "error": "RuntimeError: boom"})", 100, true, false, "RuntimeError: boom"},
      {R"({"text": "Hi", "tool_query": "weather"})", 100, true, false, nullptr},
      // terminal stats present
      {R"({"text": "Hi", "stats": {"finish_reason": "length"}})", 100, true, true, nullptr},
      {R"({"text": "Hi", "stats": {"finish_reason": "stop", "generation_tokens": 200}})", 100, true,
       false, nullptr},
  };
  for (const auto& c : cases) {
    Json outcome = parse(c.outcome);
    Json& same = mark_generation_completion_state(outcome, c.max_tokens, c.require);
    // The function changes its argument and returns a reference to that same object, not a copy.
    EXPECT_EQ(&same, &outcome);
    EXPECT_EQ(outcome.value("length_limited", false), c.length_limited) << c.outcome;
    // A missing error reads as null here, so nullptr in the table means that no error was set.
    EXPECT_EQ(outcome.contains("error") ? outcome["error"] : Json(), c.error) << c.outcome;
    if (c.error == Json(msg)) {
      EXPECT_EQ(outcome["metadata_error"], msg);
    }
  }
}

TEST(CompleteEventGenerationMetadata, NineteenKeysInOrder) {
  // The total adds the segments, 300 + 120 = 420. The "junk" entry adds nothing but is still
  // listed in segments. Rounds are cut from 1.9 to 1, and the numeric 0 becomes false.
  Json outcome = parse(R"({
    "text": "answer", "stopped": false, "stop_reason": "client_disconnected",
    "stats": {"prompt_tokens": 12, "generation_tokens": 120, "peak_memory": 3.14159,
              "finish_reason": "stop"},
    "generation_segments": [{"stats": {"generation_tokens": 300}},
                            {"stats": {"generation_tokens": 120}}, "junk"],
    "continuation_rounds": 1.9, "visible_control_leak": 0})");
  EXPECT_EQ(json_dumps(complete_event_generation_metadata(outcome)),
            R"({"prompt_tokens": 12, "generation_tokens": 120, "total_generation_tokens": 420, )"
            R"("finish_reason": "stop", "peak_memory": 3.142, "length_limited": false, )"
            R"("had_length_limited_segment": false, "had_metadata_error_segment": false, )"
            R"("stopped": false, "stop_reason": "client_disconnected", "repeated": false, )"
            R"("visible_control_leak": false, "control_leak_reason": null, "error": false, )"
            R"("error_message": null, "metadata_error": null, "continuation_rounds": 1, )"
            R"("segments": [{"stats": {"generation_tokens": 300}}, {"stats": )"
            R"({"generation_tokens": 120}}, "junk"], "stats": {"prompt_tokens": 12, )"
            R"("generation_tokens": 120, "peak_memory": 3.142, "finish_reason": "stop"}})");
}

// Each expected text holds the total, segments, error flag, error message and rounds. Segments
// without counts fall back to the run's own integer 7, but the float 7.0 gives no total, and an
// empty segment list is reported as null. A bare true as error yields no message, even beside a
// metadata error; a metadata error alone sets both flag and message.
TEST(CompleteEventGenerationMetadata, TotalsErrorsAndDefaults) {
  struct Case {
    std::string outcome;
    bool repeated;
    std::string expect;  // selected keys, compact
  };
  // Rounds given as numeric text are converted, while text that is no number counts as 0.
  const std::vector<Case> cases = {
      {R"({"stats": {"generation_tokens": 7}, "generation_segments": [{"stats": {}}]})", false,
       R"(7 [{"stats": {}}] false null 0)"},
      {R"({"stats": {"generation_tokens": 7.0}, "generation_segments": []})", false,
       R"(null null false null 0)"},
      {R"({"error": true, "metadata_error": "late"})", false, R"(null null true null 0)"},
      {R"({"metadata_error": "no stats"})", false, R"(null null true "no stats" 0)"},
      {R"({"error": "boom", "repeated": true, "continuation_rounds": "x"})", false,
       R"(null null true "boom" 0)"},
      {R"({"continuation_rounds": "3"})", true, R"(null null false null 3)"},
  };
  for (const auto& c : cases) {
    Json s = complete_event_generation_metadata(parse(c.outcome), c.repeated);
    ASSERT_EQ(s.size(), 19u);
    std::string got = json_dumps(s["total_generation_tokens"]) + " " + json_dumps(s["segments"]) +
                      " " + json_dumps(s["error"]) + " " + json_dumps(s["error_message"]) + " " +
                      json_dumps(s["continuation_rounds"]);
    EXPECT_EQ(got, c.expect) << c.outcome;
  }
  // Either the argument or a truthy value in the outcome is enough to report repetition.
  EXPECT_TRUE(complete_event_generation_metadata(parse(R"({})"), true)["repeated"]);
  EXPECT_TRUE(complete_event_generation_metadata(parse(R"({"repeated": 1})"))["repeated"]);
  // A null outcome still produces an event, with an empty statistics object.
  EXPECT_EQ(json_dumps(complete_event_generation_metadata(nullptr)["stats"]), "{}");
}

}  // namespace
}  // namespace kestrane
