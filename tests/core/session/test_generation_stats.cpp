// Statistics normalisation, completion marks, the turn's generation summary and stage
// timings.

#include <gtest/gtest.h>

#include <chrono>

#include "backend/common/clock.h"
#include "backend/core/generation_stats.h"
#include "backend/core/trace_timing.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

// Each input is compared with the whole record it must give, so a key that should have been
// dropped fails the case just as a missing one does.
TEST(GenerationStats, Normalisation) {
  struct Case {
    Json in;
    Json out;
  };
  // Counts and rates are kept only when they are JSON numbers, so true and "3 GB" drop out. The
  // rates and peak_memory are rounded to three decimals: 101.23456 becomes 101.235, and the exact
  // tie 2.0625 becomes 2.062, to the even digit. An empty finish_reason goes but a blank one
  // stays, runtime_timing must be a map, unknown keys are left out, and null or an array gives an
  // empty object.
  const std::vector<Case> cases = {
      {nullptr, Json::object()},
      {Json{{"prompt_tokens", 12},
            {"generation_tokens", 40.0},
            {"prompt_tps", 101.23456},
            {"generation_tps", true},
            {"peak_memory", "3 GB"},
            {"finish_reason", ""}},
       Json{{"prompt_tokens", 12}, {"generation_tokens", 40.0}, {"prompt_tps", 101.235}}},
      {Json{{"finish_reason", "  "}, {"prompt_tps", 2.0625}},
       Json{{"prompt_tps", 2.062}, {"finish_reason", "  "}}},
      {Json{{"peak_memory", 1.23456},
            {"finish_reason", "length"},
            {"runtime_timing", {{"queue_wait_ms", 1.5}}},
            {"other", 1}},
       Json{{"peak_memory", 1.235},
            {"finish_reason", "length"},
            {"runtime_timing", {{"queue_wait_ms", 1.5}}}}},
      {Json{{"runtime_timing", "not a map"}}, Json::object()},
      {Json::array({1, 2}), Json::object()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trace_generation_stats(c.in), c.out) << c.in.dump();
  }
  // Keys come out in the fixed order whatever the input order.
  EXPECT_EQ(trace_generation_stats(Json{{"finish_reason", "stop"}, {"prompt_tokens", 1}}).dump(),
            R"({"prompt_tokens":1,"finish_reason":"stop"})");
}

// The overload for a chunk applies the same rounding, 10.12345 to 10.123, but reports only
// statistics: the generated text stays out of the record.
TEST(GenerationStats, ChunkRecordCarriesNoRuntimeTiming) {
  GenerationChunk chunk;
  chunk.text = "x";
  chunk.prompt_tokens = 7;
  chunk.generation_tokens = 3;
  chunk.prompt_tps = 10.12345;
  chunk.finish_reason = "stop";
  const Json out = trace_generation_stats(chunk);
  EXPECT_EQ(out["prompt_tokens"], 7);
  EXPECT_EQ(out["prompt_tps"], 10.123);
  EXPECT_EQ(out["finish_reason"], "stop");
  EXPECT_FALSE(out.contains("text"));
  EXPECT_FALSE(out.contains("runtime_timing"));
}

// Either a numeric generation_tokens, zero included, or a finish_reason, even a blank one, marks
// the end of a generation. A boolean is no count, and a prompt count alone says nothing about the
// end.
TEST(GenerationStats, TerminalStats) {
  EXPECT_TRUE(generation_has_terminal_stats(Json{{"generation_tokens", 0}}));
  EXPECT_TRUE(generation_has_terminal_stats(Json{{"finish_reason", " "}}));
  EXPECT_FALSE(generation_has_terminal_stats(Json{{"generation_tokens", true}}));
  EXPECT_FALSE(generation_has_terminal_stats(Json{{"prompt_tokens", 3}}));
  EXPECT_FALSE(generation_has_terminal_stats(nullptr));
}

TEST(GenerationStats, CompletionMarks) {
  struct Case {
    const char* name;
    Json outcome;
    Json max_tokens;
    // When true, an answer that has text but no terminal statistics is marked as a metadata error.
    bool require;
    bool length_limited;
    bool metadata_error;
  };
  const Json no_stats = Json::object();
  // The cap counts as reached by finish_reason "length" or by a count equal to the cap, 10 of 10
  // here. Blank text, a stopped turn and a tool request are each excused from having statistics.
  const std::vector<Case> cases = {
      {"cap reached", Json{{"text", "a"}, {"stats", {{"finish_reason", "length"}}}}, 10, true, true,
       false},
      {"count at cap", Json{{"text", "a"}, {"stats", {{"generation_tokens", 10}}}}, 10, false, true,
       false},
      {"missing stats", Json{{"text", "answer"}, {"stats", no_stats}}, 10, true, false, true},
      {"not required", Json{{"text", "answer"}}, 10, false, false, false},
      {"blank text", Json{{"text", " \n"}}, 10, true, false, false},
      {"stopped", Json{{"text", "a"}, {"stopped", true}}, 10, true, false, false},
      {"tool request", Json{{"text", "a"}, {"tool_query", "q"}}, 10, true, false, false},
      {"terminal stats", Json{{"text", "a"}, {"stats", {{"finish_reason", "stop"}}}}, 10, true,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marks are written into the outcome itself, so the const table row is copied first.
    Json outcome = c.outcome;
    mark_generation_completion_state(outcome, c.max_tokens, c.require);
    // An absent length_limited reads as false here, whereas metadata_error is judged by its
    // presence on the next line.
    EXPECT_EQ(outcome.value("length_limited", false), c.length_limited);
    EXPECT_EQ(outcome.contains("metadata_error"), c.metadata_error);
    if (c.metadata_error) {
      EXPECT_EQ(outcome["error"], GENERATION_METADATA_ERROR_MESSAGE);
    }
  }
  // This outcome also lacks required statistics, but an error already there wins: it is neither
  // overwritten nor joined by metadata_error.
  Json failed = {{"text", "a"}, {"error", "RuntimeError: x"}};
  mark_generation_completion_state(failed, 10, true);
  EXPECT_EQ(failed["error"], "RuntimeError: x");
  EXPECT_FALSE(failed.contains("metadata_error"));
}

// An empty outcome still yields the full set of keys in a fixed order, so readers of the summary
// can rely on each key being there, with null or a default where nothing is known.
TEST(GenerationStats, Summary) {
  const Json plain = complete_event_generation_metadata(Json::object());
  std::vector<std::string> keys;
  for (auto it = plain.begin(); it != plain.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "prompt_tokens", "generation_tokens", "total_generation_tokens", "finish_reason",
                "peak_memory", "length_limited", "had_length_limited_segment",
                "had_metadata_error_segment", "stopped", "stop_reason", "repeated",
                "visible_control_leak", "control_leak_reason", "error", "error_message",
                "metadata_error", "continuation_rounds", "segments", "stats"}));
  EXPECT_TRUE(plain["segments"].is_null());
  EXPECT_EQ(plain["continuation_rounds"], 0);
  EXPECT_EQ(plain["stats"], Json::object());

  // The total is the sum over the segments, 300 + 120 = 420. The outer 120 is not added on top,
  // which would give 540, and the entry that is not an object is passed over. The round count 1.7
  // is cut to 1, and the number 1 becomes the boolean true.
  const Json segmented = complete_event_generation_metadata(
      Json{{"stats", {{"generation_tokens", 120}}},
           {"generation_segments",
            Json::array({Json{{"stats", {{"generation_tokens", 300}}}},
                         Json{{"stats", {{"generation_tokens", 120}}}}, Json("skip")})},
           {"continuation_rounds", 1.7},
           {"repeated", 1}});
  EXPECT_EQ(segmented["total_generation_tokens"], 420);
  EXPECT_EQ(segmented["continuation_rounds"], 1);
  EXPECT_EQ(segmented["repeated"], true);

  // One segment without a count makes the total null; it does not fall back to the outer 5.0 or to
  // a partial sum.
  const Json uncounted = complete_event_generation_metadata(
      Json{{"stats", {{"generation_tokens", 5.0}}},
           {"generation_segments", Json::array({Json{{"stats", {{"x", 1}}}}})}});
  EXPECT_TRUE(uncounted["total_generation_tokens"].is_null());

  // A bare true flags an error but has no wording, so error_message stays null. A text under
  // metadata_error, as in the next call, both sets the flag and supplies the message.
  const Json flag_error = complete_event_generation_metadata(Json{{"error", true}});
  EXPECT_EQ(flag_error["error"], true);
  EXPECT_TRUE(flag_error["error_message"].is_null());
  const Json text_error =
      complete_event_generation_metadata(Json{{"metadata_error", "missing"}}, true);
  EXPECT_EQ(text_error["error"], true);
  EXPECT_EQ(text_error["error_message"], "missing");
  EXPECT_EQ(text_error["repeated"], true);
}

TEST(TraceTiming, EntriesAppendInFinishingOrder) {
  ScopedClockOverride clock(std::chrono::system_clock::time_point(std::chrono::seconds(1000)),
                            500.0);
  Json trace = Json::object();
  // The start must be taken before the clock advances, since the elapsed time is measured from it.
  const TraceTimingStart start = trace_timing_start();
  clock.advance_ms(12.34);
  // Of the extra fields only null and an empty map are left out. Zero, false, an empty text and an
  // empty list are real values and stay.
  Json& entry = finish_trace_timing(trace, "search", start,
                                    {{"skipped", nullptr},
                                     {"empty_map", Json::object()},
                                     {"zero", 0},
                                     {"flag", false},
                                     {"text", ""},
                                     {"list", Json::array()}});
  EXPECT_EQ(entry["elapsed_ms"], 12.3);
  EXPECT_EQ(entry["stage"], "search");
  EXPECT_FALSE(entry.contains("skipped"));
  EXPECT_FALSE(entry.contains("empty_map"));
  for (const char* kept : {"zero", "flag", "text", "list"}) EXPECT_TRUE(entry.contains(kept));
  entry["mark"] = 1;  // the very entry stored in the trace
  // This comes after the last use of entry: appending to the JSON array may move its elements and
  // leave the earlier reference dangling.
  finish_trace_timing(trace, "fetch", trace_timing_start());
  // Asserted, so that the indexing below stays within the array.
  ASSERT_EQ(trace["timings"].size(), 2u);
  EXPECT_EQ(trace["timings"][0]["mark"], 1);
  EXPECT_EQ(trace["timings"][1]["stage"], "fetch");
}

}  // namespace
}  // namespace kestrane
