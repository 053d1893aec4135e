// Telemetry of the engine on a pinned clock: the start-up log and its durations, the job
// timing record stamped by generation_event, and ModelStatus.
#include <gtest/gtest.h>

#include "backend/common/clock.h"
#include "tests/server/engine/engine_test_util.h"
#include "tests/support/local_time.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

using testing::FakeModelRuntime;
using testing::keys_of;
using testing::quiet_options;
using testing::read_to_end;

// 2026-01-02T03:04:05 local time.
std::chrono::system_clock::time_point wall_start() {
  return testing::local_time_point(2026, 1, 2, 3, 4, 5);
}

// An engine whose process start is the clock's reading at construction (1000 ms).
struct PinnedEngine {
  ScopedClockOverride clock{wall_start(), 1000.0};
  std::shared_ptr<FakeModelRuntime> runtime = std::make_shared<FakeModelRuntime>();
  GemmaEngine engine;

  explicit PinnedEngine(ServerOptions options = quiet_options(),
                        std::shared_ptr<JobObserver> observer = nullptr)
      : engine(options, runtime, false, std::move(observer)) {}
};

TEST(StartupTelemetry, FirstRecordOfANameStandsAndDurationsNeedBothEvents) {
  PinnedEngine p;
  Json empty = p.engine.startup_telemetry();
  EXPECT_EQ(empty.dump(), R"({"process_started_at":"2026-01-02T03:04:05.000","events":{}})");

  p.clock.advance_ms(12.34);
  p.engine.record_startup_event("warmup_started");
  p.clock.advance_ms(500.0);
  p.engine.record_startup_event("warmup_started");  // ignored
  Json once = p.engine.startup_telemetry();
  EXPECT_EQ(once["events"].dump(),
            R"({"warmup_started":{"at":"2026-01-02T03:04:05.012","since_process_start_ms":12.3}})");
  EXPECT_EQ(keys_of(once), (std::vector<std::string>{"process_started_at", "events"}));

  // Logged out of order on purpose: the log keeps first-record order.
  p.engine.record_startup_event("model_ready");  // 512.3
  p.clock.set_monotonic_ms(1000.0 + 0.25);
  p.engine.record_startup_event("warmup_enqueued");  // 0.25 -> 0.2 (tie to even)
  p.clock.set_monotonic_ms(1000.0 + 100.14);
  p.engine.record_startup_event("base_model_loaded");
  Json t = p.engine.startup_telemetry();
  EXPECT_EQ(keys_of(t["events"]),
            (std::vector<std::string>{"warmup_started", "model_ready", "warmup_enqueued",
                                      "base_model_loaded"}));
  EXPECT_EQ(t["events"]["warmup_enqueued"]["since_process_start_ms"], 0.2);
  EXPECT_EQ(t["events"]["model_ready"]["since_process_start_ms"], 512.3);
  EXPECT_EQ(keys_of(t),
            (std::vector<std::string>{"process_started_at", "events", "warmup_queue_wait_ms",
                                      "base_model_load_ms", "warmup_start_to_ready_ms",
                                      "startup_to_ready_ms"}));
  EXPECT_EQ(t["warmup_queue_wait_ms"], 12.1);
  EXPECT_EQ(t["base_model_load_ms"], 87.8);  // rounded values subtracted, rounded again
  EXPECT_EQ(t["warmup_start_to_ready_ms"], 500.0);
  EXPECT_EQ(t["startup_to_ready_ms"], 512.3);
}

TEST(StartupTelemetry, LoadStatusTextsSignalTheMilestones) {
  struct Case {
    bool drafter;
    std::vector<std::string> statuses;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {false,
       {"Loading Gemma 4 into llama.cpp...", "Model loaded. Generating..."},
       {"base_model_loaded", "model_ready"}},
      {true,
       {"Loading Gemma 4 into llama.cpp...", "Loading Gemma 4 MTP drafter into llama.cpp...",
        "Model loaded. Generating..."},
       {"base_model_loaded", "draft_model_loaded", "model_ready"}},
      {true, {"Loading Gemma 4 MTP drafter into llama.cpp..."}, {"base_model_loaded"}},
      {false, {"model loaded", "mtp drafter"}, {}},
  };
  for (const Case& c : cases) {
    ServerOptions options = quiet_options();
    if (c.drafter) options.draft_model = "/models/drafter";
    PinnedEngine p(options);
    for (const std::string& text : c.statuses) {
      GenerationEvent out = p.engine.record_model_load_event(status_event(text));
      EXPECT_EQ(out.kind, "status");
      EXPECT_EQ(out.payload, text);
    }
    p.engine.record_model_load_event(token_event("Model loaded"));  // not a status
    EXPECT_EQ(keys_of(p.engine.startup_telemetry()["events"]), c.logged);
  }
}

GenerationJob job_submitted_at(double ms, bool loaded_at_submit) {
  GenerationJob job;
  job.submitted_monotonic = ms;
  job.runtime_timing = Json::object();
  job.runtime_timing["submitted_at"] = "s";
  job.runtime_timing["model_loaded_at_submit"] = loaded_at_submit;
  return job;
}

TEST(RuntimeTiming, GenerationEventStampsFirstTokenLoadAndFinish) {
  PinnedEngine p;
  GenerationJob job = job_submitted_at(1000.0, false);
  job.runtime_timing["dequeued_monotonic"] = 1500.0;

  p.clock.set_monotonic_ms(2000.0);
  p.engine.generation_event(job, status_event("Loading Gemma 4 into llama.cpp..."));
  EXPECT_FALSE(job.runtime_timing.contains("model_ready_at"));
  p.clock.set_monotonic_ms(2250.04);
  p.engine.generation_event(job, status_event("Model loaded. Generating..."));
  EXPECT_EQ(job.runtime_timing["model_load_inside_generation_ms"], 750.0);
  const Json ready_at = job.runtime_timing["model_ready_at"];
  p.clock.set_monotonic_ms(2300.0);
  p.engine.generation_event(job, status_event("Model loaded. Generating..."));
  EXPECT_EQ(job.runtime_timing["model_ready_at"], ready_at);  // first one stands
  EXPECT_EQ(job.runtime_timing["model_load_inside_generation_ms"], 800.0);

  p.clock.set_monotonic_ms(2400.26);
  p.engine.generation_event(job, token_event("a"));
  p.clock.set_monotonic_ms(2500.0);
  GenerationEvent second = p.engine.generation_event(job, token_event("b"));
  EXPECT_EQ(second.payload, "b");
  EXPECT_EQ(job.runtime_timing["submit_to_first_token_ms"], 1400.3);
  EXPECT_EQ(job.runtime_timing["dequeue_to_first_token_ms"], 900.3);

  p.clock.set_monotonic_ms(3000.0);
  Json stats = {{"prompt_tokens", 10},
                {"prompt_tps", 12.34567},
                {"finish_reason", "stop"},
                {"text", "ignored"}};
  GenerationEvent done = p.engine.generation_event(job, done_event(stats, /*persist=*/true));
  EXPECT_EQ(done.kind, "done");
  EXPECT_EQ(done.payload["persist"], true);
  const Json& out = done.payload["stats"];
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"prompt_tokens", "prompt_tps", "finish_reason",
                                                    "runtime_timing"}));
  EXPECT_EQ(out["prompt_tps"], 12.346);
  EXPECT_EQ(out["runtime_timing"]["submit_to_finish_ms"], 2000.0);
  EXPECT_FALSE(out["runtime_timing"].contains("dequeued_monotonic"));
  EXPECT_EQ(out["runtime_timing"], job.runtime_timing);
  // Later changes to the job's map do not reach the snapshot already sent.
  job.runtime_timing["late"] = true;
  EXPECT_FALSE(out["runtime_timing"].contains("late"));
}

// The runtime's count of prompt tokens it evaluated (not reused from the prompt cache) is
// kept in the timing record, since the normalised statistics hold only their fixed keys.
TEST(RuntimeTiming, TheEvaluatedPromptTokenCountTravelsInTheTimingRecord) {
  struct Case {
    const char* name;
    Json value;  // null: the runtime did not tell
    bool kept;
  };
  const std::vector<Case> cases = {
      {"counted", 37, true}, {"none evaluated", 0, true}, {"not told", nullptr, false},
      {"text", "37", false}, {"real", 37.5, false},       {"flag", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PinnedEngine p;
    GenerationJob job = job_submitted_at(1000.0, true);
    Json stats = {{"prompt_tokens", 50}, {"finish_reason", "stop"}};
    if (!c.value.is_null()) stats["prompt_evaluated_tokens"] = c.value;
    GenerationEvent done = p.engine.generation_event(job, done_event(stats, true));
    const Json& out = done.payload["stats"];
    EXPECT_EQ(keys_of(out),
              (std::vector<std::string>{"prompt_tokens", "finish_reason", "runtime_timing"}));
    EXPECT_EQ(out["runtime_timing"].contains("prompt_evaluated_tokens"), c.kept);
    if (c.kept) {
      EXPECT_EQ(out["runtime_timing"]["prompt_evaluated_tokens"], c.value);
    }
    EXPECT_EQ(out["runtime_timing"], job.runtime_timing);
  }
}

TEST(RuntimeTiming, StatusEventsNeverStampTheFirstTokenAndLoadedJobsKeepTheirZero) {
  PinnedEngine p;
  GenerationJob job = job_submitted_at(1000.0, true);
  job.runtime_timing["dequeued_monotonic"] = 1000.0;
  job.runtime_timing["model_load_inside_generation_ms"] = 0.0;
  p.clock.set_monotonic_ms(1500.0);
  p.engine.generation_event(job, status_event("Model loaded. Generating..."));
  EXPECT_EQ(job.runtime_timing["model_load_inside_generation_ms"], 0.0);
  EXPECT_FALSE(job.runtime_timing.contains("first_token_at"));
}

TEST(RuntimeTiming, TerminalEventsPassUnchangedAndGetFinishKeys) {
  for (GenerationEvent terminal :
       {stopped_event(), error_event("RuntimeError: x"), GenerationEvent{"done", "not a map"}}) {
    PinnedEngine p;
    GenerationJob job = job_submitted_at(1000.0, false);
    p.clock.set_monotonic_ms(1000.25);
    GenerationEvent out = p.engine.generation_event(job, terminal);
    EXPECT_EQ(out.kind, terminal.kind);
    EXPECT_EQ(out.payload, terminal.payload);
    EXPECT_EQ(keys_of(job.runtime_timing),
              (std::vector<std::string>{"submitted_at", "model_loaded_at_submit", "finished_at",
                                        "submit_to_finish_ms"}));
    EXPECT_EQ(job.runtime_timing["submit_to_finish_ms"], 0.2);
    EXPECT_EQ(job.runtime_timing["finished_at"], "2026-01-02T03:04:05.000");
  }
}

TEST(RuntimeTiming, AJobWithoutATimingMapGetsANewOneWithZeroDequeueDurations) {
  PinnedEngine p;
  GenerationJob job;  // runtime_timing null, submitted at 0
  p.clock.set_monotonic_ms(1234.0);
  p.engine.generation_event(job, status_event("Model loaded. Generating..."));
  p.engine.generation_event(job, token_event("a"));
  EXPECT_EQ(job.runtime_timing["model_load_inside_generation_ms"], 0.0);
  EXPECT_EQ(job.runtime_timing["dequeue_to_first_token_ms"], 0.0);
  EXPECT_EQ(job.runtime_timing["submit_to_first_token_ms"], 1234.0);
  GenerationEvent done = p.engine.generation_event(job, done_event(nullptr, false));
  EXPECT_EQ(keys_of(done.payload["stats"]), std::vector<std::string>{"runtime_timing"});
}

TEST(RuntimeTiming, QueueWaitIsRoundedToOneDecimal) {
  auto watch = std::make_shared<testing::WorkerWatch>();
  watch->hold_first_job();
  PinnedEngine p(quiet_options(), watch);
  auto first = p.engine.submit({}, "first");  // submitted at 1000 ms
  ASSERT_TRUE(watch->entered.wait_for(std::chrono::seconds(10)));
  auto second = p.engine.submit({}, "second");  // also at 1000 ms
  p.clock.set_monotonic_ms(1000.25);
  watch->release.set();
  auto a = read_to_end(first);
  auto b = read_to_end(second);
  EXPECT_EQ(a.back().payload["stats"]["runtime_timing"]["queue_wait_ms"], 0.2);
  EXPECT_EQ(b.back().payload["stats"]["runtime_timing"]["queue_wait_ms"], 0.2);
  EXPECT_EQ(b.back().payload["stats"]["runtime_timing"]["submitted_at"], "2026-01-02T03:04:05.000");
}

TEST(ModelStatus, TheSessionsLoadedStateOverridesTheStoredStatus) {
  ServerOptions options = quiet_options();
  options.draft_model = "/models/drafter";
  PinnedEngine p(options);
  auto job = p.engine.submit({}, "x");
  read_to_end(job);
  p.engine.set_load_status("error", "Model failed to load.", "RuntimeError: stale");
  Json status = p.engine.model_status();
  EXPECT_EQ(status.dump(),
            R"({"state":"ready","message":"Gemma is ready.","loaded":true,"base_loaded":true,)"
            R"("error":"","draft_model_path":"/models/drafter","draft_kind":"mtp",)"
            R"("draft_loaded":true})");
  // The stored fields are untouched; any state name is stored as given.
  p.engine.set_load_status("warming", "custom", "e");
  EXPECT_EQ(p.engine.model_status()["state"], "ready");
}

TEST(ModelStatus, AnEmptyDrafterPathIsReportedAsGiven) {
  ServerOptions options = quiet_options();
  options.draft_model = "";
  PinnedEngine p(options);
  p.engine.set_load_status("warming", "custom", "e");
  Json status = p.engine.model_status();
  EXPECT_EQ(status["state"], "warming");
  EXPECT_EQ(status["message"], "custom");
  EXPECT_EQ(status["error"], "e");
  EXPECT_EQ(status["draft_model_path"], "");
  EXPECT_EQ(status["draft_kind"], nullptr);
}

}  // namespace
}  // namespace kestrane
