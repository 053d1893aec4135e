// The engine over the scripted runtime: warm-up, the worker loop, load-status transitions
// and texts, cancellation, the stop sentinel and failures that must not end the worker.
#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/core/typed_errors.h"
#include "tests/server/engine/engine_test_util.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;
using testing::FakeGeneration;
using testing::FakeModelRuntime;
using testing::keys_of;
using testing::kinds_of;
using testing::quiet_options;
using testing::read_to_end;
using testing::state_after;
using testing::WorkerWatch;

// The expected side of the load-status checks below. An empty error string means no failure is
// recorded.
Json status_of(const std::string& state, const std::string& message, const std::string& error) {
  Json s = Json::object();
  s["state"] = state;
  s["message"] = message;
  s["error"] = error;
  return s;
}

// The three load fields of a ModelStatus.
Json load_fields(const Json& status) {
  // Rebuilding the object drops fields such as loaded and draft_kind, so an equality check against
  // status_of compares state, message and error and nothing else.
  return status_of(status["state"], status["message"], status["error"]);
}

TEST(GemmaEngine, StartsIdleAndQueuesTheWarmupOnlyWhenAsked) {
  struct Case {
    bool start_warmup, warm_model, queued;
  };
  // A warm-up needs both flags: of the four combinations, just the first row expects one to be
  // queued.
  for (const Case& c : std::vector<Case>{
           {true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}}) {
    auto runtime = std::make_shared<FakeModelRuntime>();
    auto watch = std::make_shared<WorkerWatch>();
    ServerOptions options = quiet_options();
    options.warm_model = c.warm_model;
    // The watch goes in through the constructor because a warm-up can be queued there. One
    // attached later could miss it.
    GemmaEngine engine(options, runtime, c.start_warmup, watch);
    EXPECT_EQ(engine.has_startup_event("warmup_enqueued"), c.queued);
    if (c.queued) {
      // The 1 is the warm-up itself, since the watch counts warm-ups among its finished jobs.
      ASSERT_EQ(state_after(engine, *watch, 1), "ready");
      EXPECT_EQ(runtime->load_calls(), 1);
    } else {
      Json status = engine.model_status();
      Json expected = Json::object();
      expected["state"] = "idle";
      expected["message"] = "Model has not started loading.";
      expected["loaded"] = false;
      expected["base_loaded"] = false;
      expected["error"] = "";
      expected["draft_model_path"] = nullptr;
      expected["draft_kind"] = nullptr;
      expected["draft_loaded"] = false;
      // Comparing the dumped text covers the whole status, so an extra, missing or differently
      // typed field fails, for example an empty string where null is expected.
      EXPECT_EQ(status.dump(), expected.dump());
      EXPECT_EQ(runtime->load_calls(), 0);
    }
  }
}

TEST(GemmaEngine, StartWarmupQueuesNothingWhileLoadingOrReady) {
  for (const char* state : {"loading", "ready"}) {
    auto runtime = std::make_shared<FakeModelRuntime>();
    // No warm-up is requested at construction, so a warmup_enqueued event could come only from the
    // start_warmup call below.
    GemmaEngine engine(quiet_options(), runtime, false);
    // The message "kept" is a marker: if start_warmup rewrote the status, the comparison below
    // would show a different text.
    engine.set_load_status(state, "kept", "");
    engine.start_warmup();
    EXPECT_FALSE(engine.has_startup_event("warmup_enqueued")) << state;
    EXPECT_EQ(load_fields(engine.model_status()), status_of(state, "kept", "")) << state;
  }
  // After a failed load a new warm-up is queued.
  auto runtime = std::make_shared<FakeModelRuntime>();
  auto watch = std::make_shared<WorkerWatch>();
  GemmaEngine engine(quiet_options(), runtime, false, watch);
  // The failure is planted by hand, and the runtime is left with its default load. The queued
  // warm-up therefore succeeds, and the check at the end shows that the old error text is cleared.
  engine.set_load_status("error", LOAD_MESSAGE_FAILED, "RuntimeError: x");
  engine.start_warmup();
  EXPECT_TRUE(engine.has_startup_event("warmup_enqueued"));
  ASSERT_EQ(state_after(engine, *watch, 1), "ready");
  EXPECT_EQ(load_fields(engine.model_status()), status_of("ready", "Gemma is ready.", ""));
}

TEST(GemmaEngine, WarmupLogsTheMilestonesOfALoad) {
  struct Case {
    bool drafter;
    std::vector<std::string> events;
    std::vector<std::string> telemetry_keys;
  };
  // Both lists are compared as vectors, so order counts as well as content. A drafter adds one
  // event, between base_model_loaded and model_ready, and one duration, draft_model_load_ms.
  const std::vector<Case> cases = {
      {false,
       {"warmup_enqueued", "warmup_started", "base_model_loaded", "model_ready"},
       {"process_started_at", "events", "warmup_queue_wait_ms", "base_model_load_ms",
        "warmup_start_to_ready_ms", "startup_to_ready_ms"}},
      {true,
       {"warmup_enqueued", "warmup_started", "base_model_loaded", "draft_model_loaded",
        "model_ready"},
       {"process_started_at", "events", "warmup_queue_wait_ms", "base_model_load_ms",
        "draft_model_load_ms", "warmup_start_to_ready_ms", "startup_to_ready_ms"}},
  };
  for (const Case& c : cases) {
    auto runtime = std::make_shared<FakeModelRuntime>();
    auto watch = std::make_shared<WorkerWatch>();
    ServerOptions options = quiet_options();
    options.warm_model = true;
    // This test sets the path and no draft_kind, yet after the load the status is expected to
    // report the kind "mtp".
    if (c.drafter) options.draft_model = "/models/drafter";
    GemmaEngine engine(options, runtime, true, watch);
    ASSERT_EQ(state_after(engine, *watch, 1), "ready");
    Json telemetry = engine.startup_telemetry();
    EXPECT_EQ(keys_of(telemetry["events"]), c.events);
    EXPECT_EQ(keys_of(telemetry), c.telemetry_keys);
    for (const auto& [name, record] : telemetry["events"].items()) {
      EXPECT_EQ(keys_of(record), (std::vector<std::string>{"at", "since_process_start_ms"}))
          << name;
    }
    Json status = engine.model_status();
    EXPECT_EQ(status["loaded"], true);
    EXPECT_EQ(status["draft_loaded"], c.drafter);
    // Both arms are wrapped in Json because a bare string literal and nullptr would give a const
    // char*, null in the second case, instead of a JSON null.
    EXPECT_EQ(status["draft_kind"], c.drafter ? Json("mtp") : Json(nullptr));
  }
}

TEST(GemmaEngine, WarmupFailureWritesOneLineAndStoresTheError) {
  struct Case {
    std::function<void(const std::string&)> on_load;
    std::string text;
  };
  // The stored text is the type name, a colon and the message. An empty message keeps the prefix,
  // and a thrown int, which carries no message at all, becomes "unknown error".
  const std::vector<Case> cases = {
      {[](const std::string&) { throw RuntimeError("no weights"); }, "RuntimeError: no weights"},
      {[](const std::string&) { throw RuntimeError(""); }, "RuntimeError: "},
      {[](const std::string&) { throw FileNotFoundError("Model path not found: /m"); },
       "FileNotFoundError: Model path not found: /m"},
      {[](const std::string&) { throw 42; }, "RuntimeError: unknown error"},
  };
  for (const Case& c : cases) {
    auto runtime = std::make_shared<FakeModelRuntime>();
    auto watch = std::make_shared<WorkerWatch>();
    // The failure must be in place before the engine exists, because the constructor queues the
    // warm-up and the worker may start loading at once.
    runtime->on_load = c.on_load;
    ServerOptions options = quiet_options();
    options.warm_model = true;
    ::testing::internal::CaptureStderr();
    // Stderr is already being captured here, since the failure line may be written as soon as the
    // constructor has queued the warm-up.
    GemmaEngine engine(options, runtime, true, watch);
    // The outcome is kept in a bool and asserted after the capture has ended. An ASSERT at this
    // point would leave the test on failure with stderr still redirected.
    const bool failed = state_after(engine, *watch, 1) == "error";
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(failed) << c.text;
    // Equality on the whole captured text also proves that nothing else was printed.
    EXPECT_EQ(err, "Kestrane model warm-up failed: " + c.text + "\n");
    EXPECT_EQ(load_fields(engine.model_status()),
              status_of("error", "Model failed to load.", c.text));
    EXPECT_TRUE(engine.has_startup_event("warmup_started"));
    EXPECT_FALSE(engine.has_startup_event("model_ready"));
    // This duration needs a ready time, so after a failed load the key is absent, not zero or
    // null.
    EXPECT_FALSE(engine.startup_telemetry().contains("startup_to_ready_ms"));
  }
}

TEST(GemmaEngine, AFailedDrafterKeepsTheBaseModelAndReportsTheConfiguredKind) {
  auto runtime = std::make_shared<FakeModelRuntime>();
  // The hook captures this counter by reference. It is declared before the engine, so it is
  // destroyed after it.
  int drafter_calls = 0;
  runtime->on_load_drafter = [&](const std::string&) {
    // The first call, made by the warm-up, throws. The second, made by the generation further
    // down, returns normally and lets the load complete.
    if (++drafter_calls == 1) throw RuntimeError("drafter shape mismatch");
  };
  ServerOptions options = quiet_options();
  options.warm_model = true;
  options.draft_model = "/models/drafter";
  options.draft_kind = "mtp";
  auto watch = std::make_shared<WorkerWatch>();
  ::testing::internal::CaptureStderr();
  GemmaEngine engine(options, runtime, true, watch);
  const bool failed = state_after(engine, *watch, 1) == "error";
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  Json status = engine.model_status();
  // With a drafter configured, loaded stays false until the drafter is in too, while base_loaded
  // reports the base model by itself.
  EXPECT_EQ(status["loaded"], false);
  EXPECT_EQ(status["base_loaded"], true);
  EXPECT_EQ(status["draft_loaded"], false);
  // No drafter is loaded at this point, so the kind comes from the options.
  EXPECT_EQ(status["draft_kind"], "mtp");
  EXPECT_EQ(status["error"], "RuntimeError: drafter shape mismatch");
  EXPECT_EQ(keys_of(engine.startup_telemetry()["events"]),
            (std::vector<std::string>{"warmup_enqueued", "warmup_started", "base_model_loaded"}));

  // The next generation retries the drafter only, then the job runs.
  auto job = engine.submit({}, "hi");
  auto events = read_to_end(job);
  EXPECT_EQ(kinds_of(events),
            (std::vector<std::string>{"status", "status", "status", "token", "token", "done"}));
  // The base model's loading text is announced again although the base model is not loaded again:
  // load_calls stays at 1 while the drafter's count goes from 1 to 2.
  EXPECT_EQ(events[0].payload, "Loading Gemma 4 into llama.cpp...");
  EXPECT_EQ(events[1].payload, "Loading Gemma 4 MTP drafter into llama.cpp...");
  EXPECT_EQ(events[2].payload, "Model loaded. Generating...");
  EXPECT_EQ(runtime->load_calls(), 1);
  EXPECT_EQ(runtime->drafter_load_calls(), 2);
  // The warm-up stopped short of this milestone, as the event list above shows. The generation
  // that completed the load records it.
  EXPECT_TRUE(engine.has_startup_event("model_ready"));
}

TEST(GemmaEngine, AGenerationStreamsItsEventsAndTimesThem) {
  auto runtime = std::make_shared<FakeModelRuntime>();
  auto watch = std::make_shared<WorkerWatch>();
  GemmaEngine engine(quiet_options(), runtime, false, watch);
  // The arguments are the earlier turns, the new question, per-call options and a system prompt.
  // The checks on the runtime's recorded calls further down show where each of them ends up.
  auto job = engine.submit({{"user", "earlier"}, {"assistant", "reply"}}, "new question",
                           Json{{"max_tokens", 5}}, std::string("System override"));
  auto events = read_to_end(job);
  // This has to be an ASSERT, because the lines below index events up to 4 and would read past the
  // end of a shorter list. The two statuses announce the load and then the generation.
  ASSERT_EQ(kinds_of(events),
            (std::vector<std::string>{"status", "status", "token", "token", "done"}));
  EXPECT_EQ(events[2].payload, "Hello");
  EXPECT_EQ(events[3].payload, " world");
  const Json& done = events[4].payload;
  EXPECT_EQ(keys_of(done), (std::vector<std::string>{"stats", "persist"}));
  EXPECT_EQ(done["persist"], false);
  const Json& stats = done["stats"];
  EXPECT_EQ(keys_of(stats), (std::vector<std::string>{"prompt_tokens", "generation_tokens",
                                                      "prompt_tps", "generation_tps", "peak_memory",
                                                      "finish_reason", "runtime_timing"}));
  EXPECT_EQ(stats["generation_tokens"], 2);
  EXPECT_EQ(stats["finish_reason"], "stop");
  const Json& timing = stats["runtime_timing"];
  EXPECT_EQ(keys_of(timing),
            (std::vector<std::string>{
                "submitted_at", "model_state_at_submit", "model_loaded_at_submit",
                "base_model_loaded_at_submit", "draft_model_loaded_at_submit", "dequeued_at",
                "queue_wait_ms", "model_loaded_at_dequeue", "base_model_loaded_at_dequeue",
                "draft_model_loaded_at_dequeue", "model_load_started_at", "model_ready_at",
                "model_load_inside_generation_ms", "first_token_at", "submit_to_first_token_ms",
                "dequeue_to_first_token_ms", "finished_at", "submit_to_finish_ms"}));
  // Submitting from idle moves the status to "loading", so "idle" here shows that the timing
  // records the state submit found, not the one it left behind.
  EXPECT_EQ(timing["model_state_at_submit"], "idle");
  EXPECT_EQ(timing["model_loaded_at_dequeue"], false);

  // What the session was handed.
  auto calls = runtime->generate_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["max_tokens"], 5);
  auto templates = runtime->template_calls();
  ASSERT_EQ(templates.size(), 1u);
  // The system prompt comes first, then the history in its given order, and the new question last
  // as a user message.
  EXPECT_EQ(templates[0].messages, (std::vector<PromptMessage>{{"system", "System override"},
                                                               {"user", "earlier"},
                                                               {"assistant", "reply"},
                                                               {"user", "new question"}}));
  // The status settles after the terminal event, so this wait must come before the second submit.
  // Without it, that job could record a state other than "ready" at submission.
  EXPECT_EQ(state_after(engine, *watch, 1), "ready");

  // With the model loaded the job loads nothing and says so.
  auto second = engine.submit({}, "again");
  auto again = read_to_end(second);
  ASSERT_EQ(kinds_of(again), (std::vector<std::string>{"token", "token", "done"}));
  const Json& t2 = again.back().payload["stats"]["runtime_timing"];
  EXPECT_EQ(t2["model_state_at_submit"], "ready");
  EXPECT_EQ(t2["model_loaded_at_dequeue"], true);
  // A job that loads nothing still reports the load duration, as 0.0, while the two load
  // timestamps are left out altogether.
  EXPECT_EQ(t2["model_load_inside_generation_ms"], 0.0);
  EXPECT_FALSE(t2.contains("model_load_started_at"));
  EXPECT_FALSE(t2.contains("model_ready_at"));
  EXPECT_FALSE(t2.contains("dequeued_monotonic"));
}

TEST(GemmaEngine, SubmitAnnouncesLoadingOnlyFromIdleOrError) {
  auto runtime = std::make_shared<FakeModelRuntime>();
  auto watch = std::make_shared<WorkerWatch>();
  // Set before the engine starts its work, because the worker reads this flag without a lock when
  // it takes its first job.
  watch->hold_first_job();
  GemmaEngine engine(quiet_options(), runtime, false, watch);
  auto first = engine.submit({}, "first");
  ASSERT_TRUE(watch->entered.wait_for(10s));  // the worker is held; nothing else runs

  struct Case {
    Json before, after;
  };
  // Idle and error both turn into loading, and the old error text is cleared. The other two rows
  // must come back unchanged, and the message "still" would reveal a rewrite.
  const std::vector<Case> cases = {
      {status_of("idle", LOAD_MESSAGE_IDLE, ""), status_of("loading", LOAD_MESSAGE_LOADING, "")},
      {status_of("error", "Model failed to load.", "RuntimeError: x"),
       status_of("loading", LOAD_MESSAGE_LOADING, "")},
      {status_of("loading", "still", ""), status_of("loading", "still", "")},
      {status_of("ready", "Gemma is ready.", ""), status_of("ready", "Gemma is ready.", "")},
  };
  std::vector<JobHandle> jobs;
  for (const Case& c : cases) {
    // Planting the status anew makes the rows independent although they share one engine, since
    // the previous submit may have changed it.
    engine.set_load_status(c.before["state"], c.before["message"], c.before["error"]);
    jobs.push_back(engine.submit({}, "queued"));
    EXPECT_EQ(load_fields(engine.model_status()), c.after) << c.before.dump();
  }
  watch->release.set();
  EXPECT_EQ(read_to_end(first).back().kind, "done");
  for (auto& job : jobs) EXPECT_EQ(read_to_end(job).back().kind, "done");
}

TEST(GemmaEngine, AJobCancelledWhileQueuedGetsOneStoppedAndTheSessionIsNotCalled) {
  struct Case {
    Json before;  // the load status while the job waits
    Json after;
  };
  // A job cancelled before it loads anything takes "loading" back to "idle", since no load is
  // under way any more. An earlier error or a ready model is unaffected by the cancellation and
  // keeps its status.
  const std::vector<Case> cases = {
      {status_of("loading", LOAD_MESSAGE_LOADING, ""), status_of("idle", LOAD_MESSAGE_IDLE, "")},
      {status_of("error", "Model failed to load.", "RuntimeError: x"),
       status_of("error", "Model failed to load.", "RuntimeError: x")},
      {status_of("ready", "Gemma is ready.", ""), status_of("ready", "Gemma is ready.", "")},
  };
  // A fresh engine and watch are needed for each row, because a watch holds just the first job it
  // sees.
  for (const Case& c : cases) {
    auto runtime = std::make_shared<FakeModelRuntime>();
    auto watch = std::make_shared<WorkerWatch>();
    watch->hold_first_job();
    GemmaEngine engine(quiet_options(), runtime, false, watch);
    auto job = engine.submit({}, "never mind");
    ASSERT_TRUE(watch->entered.wait_for(10s));
    // The order matters. The stop comes before the release so that the worker finds the flag set
    // when it goes on, and the status is planted after submit, which would itself turn "error"
    // into "loading".
    job.stop();
    engine.set_load_status(c.before["state"], c.before["message"], c.before["error"]);
    watch->release.set();
    auto events = read_to_end(job);
    // The list holds "stopped" alone, so the job did not announce a load or a generation before it
    // ended.
    ASSERT_EQ(kinds_of(events), std::vector<std::string>{"stopped"});
    EXPECT_TRUE(events[0].payload.is_null());
    // The status settles just after the event, and the job is over.
    ASSERT_TRUE(watch->wait_finished(1));
    EXPECT_FALSE(job.events()->try_get().has_value());
    // An empty call log covers loading as well as generating: the cancelled job never reached the
    // runtime.
    EXPECT_EQ(runtime->call_log().size(), 0u);
    EXPECT_EQ(load_fields(engine.model_status()), c.after);
  }
}

TEST(GemmaEngine, StatusAfterAGenerationFollowsWhatTheSessionHolds) {
  // Stopped mid-stream with the model loaded: "ready".
  {
    auto runtime = std::make_shared<FakeModelRuntime>();
    FakeGeneration g = FakeGeneration::of_texts({"a", "b", "c"});
    // The generation pauses at index 1, after "a" has gone out. The stop is set during that pause,
    // so "b" and "c" never appear and the expected list has a single token.
    g.block_at = 1;
    // The runtime gets a copy of g. Its reached and release members are used through pointers, so
    // the test can still steer that copy with its own g.
    runtime->generations.push_back(g);
    auto watch = std::make_shared<WorkerWatch>();
    GemmaEngine engine(quiet_options(), runtime, false, watch);
    auto job = engine.submit({}, "x");
    ASSERT_TRUE(g.reached->wait_for(10s));
    job.stop();
    g.release->set();
    auto events = read_to_end(job);
    EXPECT_EQ(kinds_of(events), (std::vector<std::string>{"status", "status", "token", "stopped"}));
    EXPECT_EQ(state_after(engine, *watch, 1), "ready");
  }
  // Stopped while the load fails: back to "idle".
  {
    auto runtime = std::make_shared<FakeModelRuntime>();
    auto entered = std::make_shared<Event>(), release = std::make_shared<Event>();
    // Capturing by value copies the shared pointers, so both events live as long as the hook does.
    runtime->on_load = [=](const std::string&) {
      entered->set();
      release->wait_for(10s);
      throw RuntimeError("interrupted");
    };
    auto watch = std::make_shared<WorkerWatch>();
    GemmaEngine engine(quiet_options(), runtime, false, watch);
    auto job = engine.submit({}, "x");
    ASSERT_TRUE(entered->wait_for(10s));
    job.stop();
    release->set();
    auto events = read_to_end(job);
    // The job still ends in "error" because the load threw, even though a stop had been requested.
    // The stop shows in the status instead, which returns to "idle" with no error text.
    EXPECT_EQ(events.back().kind, "error");
    ASSERT_EQ(state_after(engine, *watch, 1), "idle");
    EXPECT_EQ(load_fields(engine.model_status()), status_of("idle", LOAD_MESSAGE_IDLE, ""));
  }
  // Not stopped, load failed while "loading": the generic failure, no error text.
  {
    auto runtime = std::make_shared<FakeModelRuntime>();
    runtime->on_load = [](const std::string&) { throw RuntimeError("no weights"); };
    auto watch = std::make_shared<WorkerWatch>();
    GemmaEngine engine(quiet_options(), runtime, false, watch);
    auto job = engine.submit({}, "x");
    auto events = read_to_end(job);
    // There is one status event, not two, because "Generating" is announced only once a load has
    // succeeded.
    EXPECT_EQ(kinds_of(events), (std::vector<std::string>{"status", "error"}));
    EXPECT_EQ(events.back().payload, "RuntimeError: no weights");
    ASSERT_EQ(state_after(engine, *watch, 1), "error");
    EXPECT_EQ(load_fields(engine.model_status()),
              status_of("error", LOAD_MESSAGE_FAILED_IN_GENERATION, ""));
  }
  // Not stopped, load failed and the turn code already stored the failure: it stays.
  {
    auto runtime = std::make_shared<FakeModelRuntime>();
    // The hook has to exist before the engine, so it reaches the engine through this pointer. No
    // warm-up is queued at construction and the pointer is filled before submit, so the hook
    // cannot run while it is null.
    GemmaEngine* engine_ptr = nullptr;
    runtime->on_load = [&](const std::string&) {
      engine_ptr->set_load_status("error", "Model failed to load.", "RuntimeError: no weights");
      throw RuntimeError("no weights");
    };
    auto watch = std::make_shared<WorkerWatch>();
    GemmaEngine engine(quiet_options(), runtime, false, watch);
    engine_ptr = &engine;
    auto job = engine.submit({}, "x");
    read_to_end(job);
    ASSERT_EQ(state_after(engine, *watch, 1), "error");
    // The specific message and error text survive: the generic failure from the previous block
    // must not overwrite a failure that is already stored.
    EXPECT_EQ(load_fields(engine.model_status()),
              status_of("error", "Model failed to load.", "RuntimeError: no weights"));
  }
}

TEST(GemmaEngine, JobsRunOneAtATimeInSubmissionOrder) {
  auto runtime = std::make_shared<FakeModelRuntime>();
  for (int i = 0; i < 5; ++i) {
    // The scripts are queued as job0 to job4 and the questions as q0 to q4. Job i gets the text
    // "job" plus i only if the jobs run in the order they were submitted.
    runtime->generations.push_back(FakeGeneration::of_texts({"job" + std::to_string(i)}));
  }
  GemmaEngine engine(quiet_options(), runtime, false);
  std::vector<JobHandle> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back(engine.submit({}, "q" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) {
    auto events = read_to_end(jobs[i]);
    std::string text;
    for (const auto& e : events) {
      // Other kinds are skipped because the first job also carries the status events of the load.
      if (e.kind == "token") text += e.payload.get<std::string>();
    }
    EXPECT_EQ(text, "job" + std::to_string(i));
  }
}

TEST(GemmaEngine, StopEndsTheWorkerAfterItsJobAndLeavesLaterJobsUntaken) {
  auto runtime = std::make_shared<FakeModelRuntime>();
  auto watch = std::make_shared<WorkerWatch>();
  watch->hold_first_job();
  GemmaEngine engine(quiet_options(), runtime, false, watch);
  auto before = engine.submit({}, "before");
  ASSERT_TRUE(watch->entered.wait_for(10s));
  // The worker is held inside "before", so the stop request lands behind that job and ahead of
  // "after". The worker finishes the first, meets the sentinel and ends without taking the second.
  engine.stop();
  auto after = engine.submit({}, "after");
  watch->release.set();
  EXPECT_EQ(read_to_end(before).back().kind, "done");  // the running job is not stopped
  // Waiting for the worker's end is what gives the next check its meaning. Earlier, an empty queue
  // could just mean that the job had not been reached yet.
  ASSERT_TRUE(watch->stopped.wait_for(10s));
  EXPECT_FALSE(after.events()->try_get().has_value());
  EXPECT_EQ(runtime->generate_calls().size(), 1u);
  after.detach();  // nothing will ever answer it
}

TEST(GemmaEngine, AFailureEscapingAJobBecomesOneErrorEventAndTheWorkerGoesOn) {
  struct Case {
    std::function<void()> failure;
    std::string text;
  };
  // A plain std::runtime_error is reported under the name RuntimeError, a typed error keeps its
  // own name, and a thrown int gets the fixed text.
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("bookkeeping broke"); }, "RuntimeError: bookkeeping broke"},
      {[] { throw ValueError("bad record"); }, "ValueError: bad record"},
      {[] { throw 7; }, "RuntimeError: unknown error"},
  };
  for (const Case& c : cases) {
    auto runtime = std::make_shared<FakeModelRuntime>();
    auto watch = std::make_shared<WorkerWatch>();
    // The failure is thrown from the watch's job_taken callback on the worker thread, outside the
    // generation itself. The watch does this for the first job only, so the next one runs
    // normally.
    watch->fail_first_job(c.failure);
    GemmaEngine engine(quiet_options(), runtime, false, watch);
    ::testing::internal::CaptureStderr();
    auto broken = engine.submit({}, "x");
    auto events = read_to_end(broken);
    auto next = engine.submit({}, "y");
    auto next_events = read_to_end(next);
    // The capture ends after the second job is done. With a single worker, handling of the first
    // job is over by then, including what it wrote to stderr.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(kinds_of(events), std::vector<std::string>{"error"});
    EXPECT_EQ(events[0].payload, c.text);
    EXPECT_FALSE(broken.events()->try_get().has_value());  // exactly one terminal event
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_EQ(next_events.back().kind, "done");
  }
}

TEST(GemmaEngine, AFailingGenerationEndsInOneErrorAfterItsTokens) {
  auto runtime = std::make_shared<FakeModelRuntime>();
  FakeGeneration g = FakeGeneration::of_texts({"a", "b", "c"});
  // Failing at index 2 lets "a" and "b" through and replaces "c" with the exception, hence two
  // tokens and then the error.
  g.fail_at = 2;
  g.failure = [] { throw MemoryError("out of memory"); };
  runtime->generations.push_back(g);
  auto watch = std::make_shared<WorkerWatch>();
  GemmaEngine engine(quiet_options(), runtime, false, watch);
  auto job = engine.submit({}, "x");
  auto events = read_to_end(job);
  EXPECT_EQ(kinds_of(events),
            (std::vector<std::string>{"status", "status", "token", "token", "error"}));
  EXPECT_EQ(events.back().payload, "MemoryError: out of memory");
  // A generation that fails after a successful load leaves the model loaded, so the status is
  // "ready" and not "error".
  EXPECT_EQ(state_after(engine, *watch, 1), "ready");
  // Bad per-call options are an error event too, not a crash.
  auto bad = engine.submit({}, "x", Json{{"max_tokens", "many"}});
  auto bad_events = read_to_end(bad);
  ASSERT_EQ(bad_events.back().kind, "error");
  // Calling rfind with position 0 is a prefix test: it returns 0 if the text starts with
  // "ValueError: " and npos otherwise. The rest of the message is left open.
  EXPECT_EQ(bad_events.back().payload.get<std::string>().rfind("ValueError: ", 0), 0u);
}

TEST(ForwardingEventSink, ForwardsWhatTheTransformReturnsAndNotesTheTerminalEvent) {
  auto target = std::make_shared<EventQueue>();
  // The transform takes its event by value, so it can edit the payload and return the result
  // without touching the caller's copy.
  ForwardingEventSink sink(target, [](GenerationEvent e) {
    e.payload = "seen " + e.payload.get<std::string>();
    return e;
  });
  sink.put(token_event("a"));
  EXPECT_FALSE(sink.terminal_delivered());
  // The callable from sink() must take the same route as put: the payload is transformed, as "seen
  // b" shows below, and the terminal event is noted.
  sink.sink()(error_event("b"));
  EXPECT_TRUE(sink.terminal_delivered());
  EXPECT_EQ(target->get().payload, "seen a");
  GenerationEvent second = target->get();
  EXPECT_EQ(second.kind, "error");
  EXPECT_EQ(second.payload, "seen b");
}

}  // namespace
}  // namespace kestrane
