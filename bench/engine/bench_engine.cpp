// The generation engine's own cost and its memory over time:
//   BM_EngineTokens      per-token time through submit → worker → session → telemetry hook →
//                        event queue → requester, over a scripted runtime (the model costs
//                        nothing, so the figure is the engine and session overhead);
//   BM_SessionTokens     the same generation straight through the session, for the difference;
//   BM_RssOver50         resident memory before and after 50 generations on a real model
//                        (KESTRANE_BENCH_MODEL, default the tiny fixture; MODEL_THREADS and
//                        MODEL_CONTEXT_SIZE as the backend reads them).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "backend/server/gemma_engine.h"
#include "tests/support/fake_model_runtime.h"

namespace kestrane {
namespace {

using testing::FakeGeneration;
using testing::FakeModelRuntime;

constexpr int TOKENS = 20000;

ServerOptions bench_options(const std::string& model) {
  // MODEL_THREADS and MODEL_CONTEXT_SIZE as the backend reads them.
  ServerOptions options = parse_args({}, process_environment(), {});
  options.model = model;
  options.warm_model = false;
  options.temperature = 0.0;
  options.top_p = 1.0;
  options.top_k = 0;
  options.repetition_penalty = 1.0;
  return options;
}

std::shared_ptr<FakeModelRuntime> runtime_of(int tokens) {
  auto runtime = std::make_shared<FakeModelRuntime>();
  std::vector<std::string> texts(static_cast<size_t>(tokens), " tok");
  runtime->default_generation = FakeGeneration::of_texts(texts, "length");
  return runtime;
}

void BM_EngineTokens(benchmark::State& state) {
  GemmaEngine engine(bench_options("/fake"), runtime_of(TOKENS), false);
  // Load once, outside the timing.
  auto first = engine.submit({}, "warm");
  while (!first.next().is_terminal()) {
  }
  long long tokens = 0;
  for (auto _ : state) {
    auto job = engine.submit({}, "go");
    for (;;) {
      GenerationEvent event = job.next();
      if (event.kind == EVENT_TOKEN) ++tokens;
      if (event.is_terminal()) break;
    }
  }
  // Seconds per token, printed with an SI prefix ("1.5u" = 1.5 µs).
  state.counters["time_per_token"] = benchmark::Counter(
      static_cast<double>(tokens), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(tokens);
}
BENCHMARK(BM_EngineTokens)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionTokens(benchmark::State& state) {
  GemmaSession session(runtime_of(TOKENS), session_settings_from(bench_options("/fake")));
  Event stop;
  long long tokens = 0;
  EventSink count = [&](GenerationEvent event) {
    if (event.kind == EVENT_TOKEN) ++tokens;
  };
  session.generate({}, "warm", stop, [](GenerationEvent) {});
  tokens = 0;
  for (auto _ : state) session.generate({}, "go", stop, count, false);
  // Seconds per token, printed with an SI prefix ("1.5u" = 1.5 µs).
  state.counters["time_per_token"] = benchmark::Counter(
      static_cast<double>(tokens), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(tokens);
}
BENCHMARK(BM_SessionTokens)->Unit(benchmark::kMillisecond)->UseRealTime();

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

std::string bench_model() {
  const char* v = std::getenv("KESTRANE_BENCH_MODEL");
  if (v != nullptr && *v != '\0') return v;
  return std::string(KESTRANE_DEFAULT_FIXTURES) + "/gemma4-tiny";
}

void BM_RssOver50(benchmark::State& state) {
  ServerOptions options = bench_options(bench_model());
  options.warm_model = true;
  GemmaEngine engine(options, true);  // llama.cpp
  const Json generation = {{"max_tokens", 64}};
  auto run_one = [&](int i) {
    // Different prompts, so the prompt cache is trimmed and refilled as in a chat.
    std::vector<ChatMessage> history = {{"user", "Earlier question " + std::to_string(i)},
                                        {"assistant", "Earlier answer " + std::to_string(i)}};
    auto job = engine.submit(history, "Tell me about item " + std::to_string(i), generation);
    for (;;) {
      GenerationEvent event = job.next();
      if (event.kind == EVENT_ERROR) state.SkipWithError(event.payload.dump().c_str());
      if (event.is_terminal()) break;
    }
  };
  for (int i = 0; i < 5; ++i) run_one(i);  // settle allocator and caches
  double before = 0, after = 0;
  for (auto _ : state) {
    before = rss_mb();
    for (int i = 0; i < 50; ++i) run_one(100 + i);
    after = rss_mb();
  }
  state.counters["rss_before_mb"] = before;
  state.counters["rss_after_mb"] = after;
  state.counters["rss_growth_mb"] = after - before;
}
BENCHMARK(BM_RssOver50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kestrane

BENCHMARK_MAIN();
