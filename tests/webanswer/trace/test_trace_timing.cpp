/*
 * Checks the timestamps and timing entries that are added to a trace. A start record is taken
 * first, the test clock is moved, and finishing the timing appends an entry to the trace's
 * "timings" list. Started and finished texts come from the wall clock, while the duration comes
 * from the monotonic clock, so the tests move the two together or apart to show which value
 * depends on which.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "backend/common/clock.h"
#include "backend/common/json.h"
#include "backend/core/trace_timing.h"
#include "tests/support/local_time.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

using testing::local_time_point;

TEST(TraceTimestamp, MillisecondsAreTruncatedNeverRoundedUp) {
  // One microsecond short of the next second: rounding would carry into 09:05:04, while truncation
  // gives .999.
  ScopedClockOverride clock(local_time_point(2026, 3, 4, 9, 5, 3, 999999));
  EXPECT_EQ(trace_timestamp(), "2026-03-04T09:05:03.999");
  clock.set_now(local_time_point(2026, 3, 4, 9, 5, 3, 7000));
  EXPECT_EQ(trace_timestamp(), "2026-03-04T09:05:03.007");
}

TEST(FinishTraceTiming, EntryHasStageTimesAndOneDecimalDuration) {
  ScopedClockOverride clock(local_time_point(2026, 3, 4, 9, 5, 3, 120000), 5000.0);
  Json trace = Json::object();
  TraceTimingStart start = trace_timing_start();
  EXPECT_EQ(start.started_at, "2026-03-04T09:05:03.120");
  // The wall time becomes .13234 and is cut to .132, while the duration 12.34 is rounded to one
  // decimal, 12.3.
  clock.advance_ms(12.34);
  Json& entry = finish_trace_timing(trace, "serviceable_web_search", start);
  EXPECT_EQ(json_dumps(entry),
            R"({"stage": "serviceable_web_search", "started_at": "2026-03-04T09:05:03.120", )"
            R"("finished_at": "2026-03-04T09:05:03.132", "elapsed_ms": 12.3})");
}

TEST(FinishTraceTiming, WallClockJumpsDoNotChangeTheDuration) {
  ScopedClockOverride clock(local_time_point(2026, 3, 4, 9, 0, 0), 100.0);
  Json trace = Json::object();
  TraceTimingStart start = trace_timing_start();
  clock.set_now(local_time_point(2026, 3, 4, 7, 0, 0));  // set back two hours
  // The duration is 100.25 - 100.0 = 0.25, which binary floating point holds exactly, so this is a
  // true tie. It stays positive although finished_at is now earlier than started_at.
  clock.set_monotonic_ms(100.25);
  Json& entry = finish_trace_timing(trace, "stage", start);
  EXPECT_EQ(entry["finished_at"], "2026-03-04T07:00:00.000");
  EXPECT_EQ(entry["elapsed_ms"], 0.2);  // 0.25 rounds half to even
}

TEST(FinishTraceTiming, SameMillisecondGivesEqualTextsAndShortDuration) {
  ScopedClockOverride clock(local_time_point(2026, 3, 4, 9, 0, 0, 500), 0.0);
  Json trace = Json::object();
  TraceTimingStart start = trace_timing_start();
  // Only the monotonic clock moves, so both texts stay equal, and 0.04 rounds to 0.0.
  clock.set_monotonic_ms(0.04);
  Json& entry = finish_trace_timing(trace, "quick", start);
  EXPECT_EQ(entry["started_at"], entry["finished_at"]);
  EXPECT_EQ(entry["elapsed_ms"], 0.0);
}

TEST(FinishTraceTiming, NullAndEmptyMapFieldsAreLeftOutOthersKeptInOrder) {
  ScopedClockOverride clock(local_time_point(2026, 3, 4, 9, 0, 0), 0.0);
  Json trace = Json::object();
  // Only null and the empty object are dropped. Zero, false, empty text and an empty list are
  // values worth keeping, so a plain test for emptiness would be wrong here. A vector of pairs
  // fixes the order that the entry must follow.
  const std::vector<std::pair<std::string, Json>> fields = {{"zero", 0},
                                                            {"absent", nullptr},
                                                            {"flag", false},
                                                            {"empty_map", Json::object()},
                                                            {"text", ""},
                                                            {"list", Json::array()},
                                                            {"stats", Json{{"prompt_tokens", 3}}}};
  Json& entry = finish_trace_timing(trace, "s", trace_timing_start(), fields);
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"stage", "started_at", "finished_at", "elapsed_ms",
                                            "zero", "flag", "text", "list", "stats"}));
}

TEST(FinishTraceTiming, CreatesTheListAppendsInOrderAndReturnsTheStoredEntry) {
  ScopedClockOverride clock(local_time_point(2026, 3, 4, 9, 0, 0), 0.0);
  Json trace = Json::object();
  finish_trace_timing(trace, "first", trace_timing_start());
  // The reference from the first call is not kept, because appending another entry can move the
  // stored ones and leave an older reference dangling.
  Json& second = finish_trace_timing(trace, "second", trace_timing_start());
  second["later"] = 1;
  ASSERT_EQ(trace["timings"].size(), 2u);
  EXPECT_EQ(trace["timings"][0]["stage"], "first");
  EXPECT_EQ(trace["timings"][1]["later"], 1);
}

}  // namespace
}  // namespace kestrane
