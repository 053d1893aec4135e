// The production wiring on the tiny random-weight Gemma 4 fixture: the application state's
// engine warms llama.cpp up, streams generations, and turns a prompt too long for the
// context into an "error" event without losing the worker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "backend/server/app_state.h"
#include "backend/server/model_runtime_factory.h"
#include "tests/server/engine/engine_test_util.h"

namespace kestrane {
namespace {

using testing::keys_of;
using testing::kinds_of;
using testing::read_to_end;

std::string tiny_model_dir() {
  const char* dir = std::getenv("KESTRANE_FIXTURES");
  if (dir == nullptr) return "";
  return (std::filesystem::path(dir) / "gemma4-tiny").string();
}

const Json GREEDY = {{"temperature", 0.0}, {"top_p", 1.0}, {"top_k", 0}, {"max_tokens", 12}};

std::string text_of(const std::vector<GenerationEvent>& events) {
  std::string text;
  for (const GenerationEvent& e : events) {
    if (e.kind == "token") text += e.payload.get<std::string>();
  }
  return text;
}

TEST(EngineOnLlama, WarmsUpStreamsAndSurvivesAnOverlongPrompt) {
  const std::string model = tiny_model_dir();
  if (model.empty() || !std::filesystem::exists(model)) GTEST_SKIP() << "no tiny fixture";
  ServerOptions options;
  options.model_context_size = 512;
  options.model_threads = 2;
  options.model = model;
  options.system = "You are terse.";
  options.warm_model = true;
  options.chat_db = "";
  auto watch = std::make_shared<testing::WorkerWatch>();
  AppStateSeams seams;
  seams.job_observer = watch;
  // llama.cpp, as the backend runs it
  AppState state(options, make_model_runtime(options), nullptr, /*defer_warmup=*/false, seams);
  GemmaEngine& engine = *state.engine;
  ASSERT_EQ(testing::state_after(engine, *watch, 1, std::chrono::seconds(60)), "ready");
  Json status = engine.model_status();
  EXPECT_EQ(status["loaded"], true);
  EXPECT_EQ(status["message"], "Gemma is ready.");
  EXPECT_EQ(keys_of(engine.startup_telemetry()["events"]),
            (std::vector<std::string>{"warmup_enqueued", "warmup_started", "base_model_loaded",
                                      "model_ready"}));

  auto first = engine.submit({}, "Say something.", GREEDY);
  auto events = read_to_end(first, std::chrono::seconds(60));
  ASSERT_EQ(events.back().kind, "done") << events.back().payload.dump();
  EXPECT_EQ(kinds_of(events).front(), "token");  // nothing left to load
  const Json& stats = events.back().payload["stats"];
  EXPECT_EQ(stats["generation_tokens"], 12);
  EXPECT_EQ(stats["finish_reason"], "length");
  EXPECT_EQ(stats["runtime_timing"]["model_load_inside_generation_ms"], 0.0);
  EXPECT_TRUE(stats["runtime_timing"].contains("first_token_at"));
  // The runtime's exact count of evaluated prompt tokens reaches the timing record.
  const Json& evaluated = stats["runtime_timing"]["prompt_evaluated_tokens"];
  ASSERT_TRUE(evaluated.is_number_integer()) << stats.dump();
  EXPECT_GE(evaluated.get<long long>(), 1);
  EXPECT_LE(evaluated.get<long long>(), stats["prompt_tokens"].get<long long>());

  // Greedy output repeats through the engine.
  auto again = engine.submit({}, "Say something.", GREEDY);
  EXPECT_EQ(text_of(read_to_end(again, std::chrono::seconds(60))), text_of(events));

  // A prompt the context cannot hold is an error event, not an abort.
  std::string long_text;
  for (int i = 0; i < 800; ++i) long_text += "word" + std::to_string(i) + " ";
  auto overlong = engine.submit({}, long_text, GREEDY);
  auto failed = read_to_end(overlong, std::chrono::seconds(60));
  ASSERT_EQ(failed.back().kind, "error");
  EXPECT_NE(failed.back().payload.get<std::string>().find("context"), std::string::npos)
      << failed.back().payload.dump();

  // The worker goes on; a stop mid-stream ends in "stopped" and leaves the model ready.
  auto stopped = engine.submit({}, "Count to ten.", Json{{"max_tokens", 200}});
  std::vector<GenerationEvent> seen;
  for (;;) {
    auto event = stopped.next_for(std::chrono::seconds(60));
    ASSERT_TRUE(event.has_value());
    seen.push_back(*event);
    if (event->kind == "token" && seen.size() == 3) stopped.stop();
    if (event->is_terminal()) break;
  }
  EXPECT_EQ(seen.back().kind, "stopped");
  EXPECT_EQ(testing::state_after(engine, *watch, 5), "ready");

  // Odd per-call settings end in one terminal event each; none may abort the process.
  for (const Json& odd :
       {Json{{"max_tokens", 0}}, Json{{"max_tokens", -5}}, Json{{"max_tokens", 1}},
        Json{{"top_k", -1}, {"max_tokens", 8}}, Json{{"temperature", -1.0}, {"max_tokens", 8}},
        Json{{"top_p", 0.0}, {"max_tokens", 8}}, Json{{"top_p", 5.0}, {"max_tokens", 8}},
        Json{{"temperature", 1e9}, {"max_tokens", 8}}}) {
    auto job = engine.submit({}, "Hi", odd);
    auto events = read_to_end(job, std::chrono::seconds(60));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().kind == "done" || events.back().kind == "error")
        << odd.dump() << " " << events.back().kind;
  }
}

}  // namespace
}  // namespace kestrane
