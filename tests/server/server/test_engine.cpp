/*
 * Covers how the server settles its model label and search controller, and how the engine's job
 * queue starts and stops. Labels are derived from the last folder name of the model path unless
 * one is given. The engine tests look at recorded startup events and job events rather than at
 * generated text.
 */
#include <gtest/gtest.h>

#include "backend/server/app_state.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;

TEST(ModelLabel, FollowsTheFolderName) {
  struct Case {
    const char* path;
    const char* label;
  };
  // Letter case, a trailing slash and a final "/." make no difference, and both "4bit" and "4-bit"
  // are understood. The 26B label needs "a4b" in the name as well; without it the plain family
  // name is used.
  const std::vector<Case> cases = {
      {"models/gemma-4-e4b-it-4bit", "Gemma 4 E4B 4-bit"},
      {"/x/Gemma-4-E4B-IT-8BIT/", "Gemma 4 E4B 8-bit"},
      {"gemma-4-e4b-it", "Gemma 4 E4B"},
      {"gemma-4-26b-a4b-it", "Gemma 4 26B A4B"},
      {"gemma-4-26b-it", "Gemma 4"},
      {"gemma-4-31b-it-4bit", "Gemma 4 31B"},
      {"/a/e4b-4-bit/.", "Gemma 4 E4B 4-bit"},
      {"", "Gemma 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_model_label(c.path), c.label) << c.path;
}

TEST(AppState, SettlesLabelAndController) {
  ServerOptions options;
  options.warm_model = false;
  options.model = "/m/gemma-4-31b-it";
  // An empty controller settles on pipeline62 here, although the option parser's own default is
  // serviceable_v1.
  options.search_controller = "";
  AppState state(options);
  EXPECT_EQ(state.model_label, "Gemma 4 31B");
  EXPECT_EQ(state.search_controller, "pipeline62");
  options.model_label = "Mine";
  options.search_controller = "serviceable_v1";
  AppState labelled(options);
  EXPECT_EQ(labelled.model_label, "Mine");
  EXPECT_EQ(labelled.search_controller, "serviceable_v1");
}

TEST(GemmaEngine, WarmupIsQueuedOnceAndOnlyWhenAsked) {
  ServerOptions options;
  options.warm_model = true;
  // The constructor argument holds the warmup back even though the options ask for it, which
  // leaves time to set the loading state first.
  GemmaEngine deferred(options, /*start_warmup=*/false);
  EXPECT_FALSE(deferred.has_startup_event("warmup_enqueued"));
  EXPECT_EQ(deferred.model_status()["state"], "idle");
  deferred.set_load_status("loading", LOAD_MESSAGE_LOADING);
  deferred.start_warmup();  // already loading: nothing queued
  EXPECT_FALSE(deferred.has_startup_event("warmup_enqueued"));

  options.warm_model = false;
  GemmaEngine off(options, true);
  EXPECT_FALSE(off.has_startup_event("warmup_enqueued"));

  options.warm_model = true;
  options.draft_model = "/drafter";
  GemmaEngine warm(options, true);
  EXPECT_TRUE(warm.has_startup_event("warmup_enqueued"));
  Json status = warm.model_status();
  EXPECT_EQ(status["draft_model_path"], "/drafter");
  // The number of status keys is pinned, so adding or removing one means changing this line too.
  EXPECT_EQ(status.size(), 8u);
  Json telemetry = warm.startup_telemetry();
  EXPECT_TRUE(telemetry["events"].contains("warmup_enqueued"));
  EXPECT_TRUE(telemetry.contains("startup_to_ready_ms"));
}

TEST(GemmaEngine, StopSentinelEndsTheWorkerBeforeLaterJobs) {
  ServerOptions options;
  options.warm_model = false;
  GemmaEngine engine(options, false);
  auto first = std::make_shared<GenerationJob>();
  // Set before the job is queued, so the worker ends it with "stopped" instead of generating.
  first->stop_event->set();
  engine.jobs().put(first);
  engine.jobs().put(StopSentinel{});
  auto later = std::make_shared<GenerationJob>();
  engine.jobs().put(later);
  // The first wait is generous because the worker runs on its own schedule. The second is short
  // because it can only pass by running out: the sentinel stood ahead of the later job.
  auto event = first->events->get_for(2s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, "stopped");
  EXPECT_FALSE(later->events->get_for(200ms).has_value());
}

}  // namespace
}  // namespace kestrane
