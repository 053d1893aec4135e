// Loop detection over 1 MB of answer text must stay well under 100 ms.

#include <benchmark/benchmark.h>

#include <string>

#include "backend/hygiene/repetition_loops.h"

namespace {

constexpr size_t ONE_MB = 1 << 20;

// Repeats the unit until the text reaches 1 MiB, then adds the tail, so the result is never
// shorter than that. "very " is 5 bytes, which gives 209,716 units and 1,048,580 bytes. The unit
// must not be empty, or the loop would not end.
std::string fill(const std::string& unit, const std::string& tail = "") {
  std::string text;
  while (text.size() < ONE_MB) text += unit;
  return text + tail;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    kestrane::RepetitionTrim trim = kestrane::trim_repetition_loop(text);
    benchmark::DoNotOptimize(trim);
  }
  // Total bytes over all iterations, from which the library reports throughput, so rows with
  // slightly different text lengths stay comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SentenceLoop(benchmark::State& state) { run(state, fill("This is the same line again. ")); }
void BM_SingleWordLoop(benchmark::State& state) { run(state, fill("very ")); }
void BM_PhraseLoop(benchmark::State& state) { run(state, fill("foo bar baz ")); }
// No loop at the end: every rule runs its full course.
void BM_NoLoopAtTheEnd(benchmark::State& state) {
  run(state, fill("The quick brown fox jumps over the lazy dog, ",
                  "and then the story ends in a perfectly ordinary way."));
}

BENCHMARK(BM_SentenceLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleWordLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhraseLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoLoopAtTheEnd)->Unit(benchmark::kMillisecond);

}  // namespace
