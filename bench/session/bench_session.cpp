// Generation speed through GemmaSession, to set beside llama-bench on the same file:
//   KESTRANE_BENCH_MODEL=<folder or .gguf>  (default: the tiny fixture)
//   KESTRANE_BENCH_DRAFTER=<folder>          (optional: adds the drafter runs)
//   MODEL_THREADS / MODEL_CONTEXT_SIZE       (as the backend reads them)
// Counters: gen_tps / prompt_tps as the session reports them, ttft_ms against prefill_ms,
// the warm follow-up's evaluated tokens. Nothing here is test code, so the release preset builds
// it too (bench_engine times the session's own per-token cost over a scripted runtime).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "backend/core/gemma_session.h"
#include "backend/core/llama_runtime.h"

namespace kestrane {
namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::string model_path() {
  return env_or("KESTRANE_BENCH_MODEL", std::string(KESTRANE_DEFAULT_FIXTURES) + "/gemma4-tiny");
}

GemmaSessionSettings greedy(const std::string& path) {
  GemmaSessionSettings s;
  s.model = path;
  s.temperature = 0.0;
  s.top_p = 1.0;
  s.top_k = 0;
  s.repetition_penalty = 1.0;
  s.prefill_step_size = 512;
  return s;
}

GemmaSession& session(bool drafter) {
  static std::unique_ptr<GemmaSession> plain, drafted;
  std::unique_ptr<GemmaSession>& slot = drafter ? drafted : plain;
  if (!slot) {
    GemmaSessionSettings s = greedy(model_path());
    if (drafter) s.draft_model = env_or("KESTRANE_BENCH_DRAFTER", "");
    slot = std::make_unique<GemmaSession>(
        std::make_shared<LlamaRuntime>(LlamaRuntimeConfig::from_environment()), s);
  }
  return *slot;
}

// A user text of roughly `tokens` tokens.
std::string text_of_tokens(int tokens) {
  std::string out;
  // About three tokens per item with the Gemma 4 vocabulary.
  for (int i = 0; i < tokens / 3; ++i) out += " w" + std::to_string(i % 97);
  return out;
}

struct Result {
  Json stats;
  double first_token_ms = -1;
  std::string text;
  std::string error;
};

Result generate(GemmaSession& s, const std::vector<ChatMessage>& history, const std::string& text,
                long long max_tokens, const std::optional<std::string>& system = std::nullopt) {
  Result r;
  Event stop;
  const auto t0 = std::chrono::steady_clock::now();
  s.generate(
      history, text, stop,
      [&](GenerationEvent e) {
        if (e.kind == "token") {
          if (r.first_token_ms < 0) {
            r.first_token_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
          }
          r.text += e.payload.get<std::string>();
        } else if (e.kind == "done") {
          r.stats = e.payload["stats"];
        } else if (e.kind == "error") {
          r.error = e.payload.get<std::string>();
        }
      },
      false, Json{{"max_tokens", max_tokens}}, system);
  return r;
}

bool ready(benchmark::State& state, GemmaSession& s) {
  Result warm = generate(s, {}, "Hi", 1);
  if (!warm.error.empty()) {
    state.SkipWithError(warm.error.c_str());
    return false;
  }
  return true;
}

void generation(benchmark::State& state, bool drafter) {
  if (drafter && env_or("KESTRANE_BENCH_DRAFTER", "").empty()) {
    state.SkipWithError("KESTRANE_BENCH_DRAFTER not set");
    return;
  }
  GemmaSession& s = session(drafter);
  if (!ready(state, s)) return;
  double tps = 0, tokens = 0;
  for (auto _ : state) {
    LlamaRuntime::drop_prompt_states(*s.model());
    Result r = generate(s, {}, "Write a long story about a river.", 128);
    tps += r.stats.value("generation_tps", 0.0);
    tokens += r.stats.value("generation_tokens", 0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["gen_tps"] = tps / n;
  state.counters["gen_tokens"] = tokens / n;
  // The first token comes from the prompt's logits, so n tokens take n - 1 decode steps;
  // llama-bench's tgN times N decode steps.
  const double per_run = tokens / n;
  state.counters["decode_tps"] = per_run > 1 ? tps / n * (per_run - 1) / per_run : 0.0;
}

void BM_Generate128(benchmark::State& state) { generation(state, false); }
void BM_Generate128Drafter(benchmark::State& state) { generation(state, true); }

void BM_Prefill(benchmark::State& state) {
  GemmaSession& s = session(false);
  if (!ready(state, s)) return;
  const std::string text = text_of_tokens(static_cast<int>(state.range(0)));
  double tps = 0, ttft = 0, prompt = 0;
  for (auto _ : state) {
    LlamaRuntime::drop_prompt_states(*s.model());
    Result r = generate(s, {}, text, 1);
    tps += r.stats.value("prompt_tps", 0.0);
    ttft += r.first_token_ms;
    prompt = r.stats.value("prompt_tokens", 0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["prompt_tokens"] = prompt;
  state.counters["prompt_tps"] = tps / n;
  state.counters["ttft_ms"] = ttft / n;
  state.counters["prefill_ms"] = tps > 0 ? prompt / (tps / n) * 1000.0 : 0.0;
}

// A user text whose rendered prompt is exactly `tokens` tokens long (one token per " the"),
// or nullopt when the template alone is longer or the count does not come out exact.
std::optional<std::string> text_of_exact_tokens(GemmaSession& s, int tokens) {
  const auto words = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += " the";
    return out;
  };
  const Result probe = generate(s, {}, words(8), 1);
  const long long base = probe.stats.value("prompt_tokens", 0LL) - 8;
  if (!probe.error.empty() || base <= 0 || base >= tokens) return std::nullopt;
  std::string text = words(tokens - static_cast<int>(base));
  const Result check = generate(s, {}, text, 1);
  if (check.stats.value("prompt_tokens", 0LL) != tokens) return std::nullopt;
  return text;
}

// A cold prompt of exactly range(0) tokens, decoded in steps of 512 as llama-bench's ppN is
// (batch 2048, micro-batch 512), so the two rates compare like for like.
void BM_PromptExact(benchmark::State& state) {
  GemmaSession& s = session(false);
  if (!ready(state, s)) return;
  const std::optional<std::string> text = text_of_exact_tokens(s, static_cast<int>(state.range(0)));
  if (!text) {
    state.SkipWithError("could not build a prompt of the exact length");
    return;
  }
  double tps = 0;
  for (auto _ : state) {
    LlamaRuntime::drop_prompt_states(*s.model());
    Result r = generate(s, {}, *text, 1);
    tps += r.stats.value("prompt_tps", 0.0);
  }
  state.counters["prompt_tokens"] = static_cast<double>(state.range(0));
  state.counters["prompt_tps"] = tps / static_cast<double>(state.iterations());
}

void BM_WarmFollowup(benchmark::State& state) {
  GemmaSession& s = session(false);
  if (!ready(state, s)) return;
  const std::string first = text_of_tokens(1000);
  double evaluated = 0, ttft = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.reset_cache();
    Result a = generate(s, {}, first, 32);
    state.ResumeTiming();
    Result b = generate(s, {{"user", first}, {"assistant", a.text}}, "And then?", 1);
    ttft += b.first_token_ms;
    evaluated += b.stats.value("prompt_tokens", 0) -
                 static_cast<double>(LlamaRuntime::last_reused_tokens(*s.model()));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["evaluated_tokens"] = evaluated / n;
  state.counters["ttft_ms"] = ttft / n;
}

// CPU seconds the process has used.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A chat's cold prefill and generation while three hidden-call prompt states of range(0)
// tokens each hold cells of the same context: what keeping several states costs the chat.
void BM_ChatBesideHiddenStates(benchmark::State& state) {
  GemmaSession& s = session(false);
  if (!ready(state, s)) return;
  const std::string filler = text_of_tokens(static_cast<int>(state.range(0)));
  const std::string chat = text_of_tokens(2048);
  double gen_tps = 0, prompt_tps = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LlamaRuntime::drop_prompt_states(*s.model());
    for (int i = 0; i < 3 && state.range(0) > 0; ++i) {
      s.reset_cache();
      generate(s, {}, filler, 1, "Hidden call " + std::to_string(i) + ".");
    }
    state.ResumeTiming();
    s.reset_cache();
    const double cpu_before = cpu_seconds();
    Result r = generate(s, {}, chat, 128);
    cpu += cpu_seconds() - cpu_before;
    gen_tps += r.stats.value("generation_tps", 0.0);
    prompt_tps += r.stats.value("prompt_tps", 0.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["gen_tps"] = gen_tps / n;
  state.counters["prompt_tps"] = prompt_tps / n;
  // Less sensitive to a loaded machine than the rates (with OMP_WAIT_POLICY=passive, waiting
  // threads sleep instead of spinning).
  state.counters["cpu_s"] = cpu / n;
}

// VmRSS, or one of its parts: RssAnon (heap, KV cache, compute buffers) and RssFile (the
// mapped model file's pages, which grow as new tokens' embedding rows are first read).
long resident_kb(const std::string& field = "VmRSS") {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

void BM_RssOver50Generations(benchmark::State& state) {
  GemmaSession& s = session(false);
  if (!ready(state, s)) return;
  double growth = 0;
  for (auto _ : state) {
    const long before = resident_kb();
    for (int i = 0; i < 50; ++i) {
      generate(s, {{"user", "q" + std::to_string(i)}}, "Tell me more.", 16);
    }
    growth = static_cast<double>(resident_kb() - before) / 1024.0;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["rss_growth_mb"] = growth;
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Calls as the server makes them: a chat turn, its router call and a title call in turn, each
// with its own system prompt and a reset around it; the chat grows by a turn each time up to
// twelve turns, so from about call 36 on the prompts stop growing. RSS is read at calls 30,
// 100 and at the end: anonymous memory that goes on growing between 100 and the end is a leak;
// growth before it is the first touch of KV cells and compute buffers the longer prompts reach.
void BM_RssOverAlternatingCalls(benchmark::State& state) {
  GemmaSession& s = session(false);
  if (!ready(state, s)) return;
  const int calls = static_cast<int>(state.range(0));
  long at_30 = 0, at_100 = 0, at_end = 0, anon_30 = 0, anon_100 = 0, anon_end = 0;
  for (auto _ : state) {
    std::vector<ChatMessage> chat;
    for (int i = 0; i < calls; ++i) {
      s.reset_cache();
      const std::string text = "Question " + std::to_string(i) + " about rivers.";
      if (i % 3 == 0) {
        Result r = generate(s, chat, text, 16);
        chat.push_back({"user", text});
        chat.push_back({"assistant", r.text});
        if (chat.size() > 24) chat.erase(chat.begin(), chat.begin() + 2);
      } else {
        generate(s, {}, text, 4,
                 i % 3 == 1 ? "Answer only yes or no: does this need a web search?"
                            : "Write a title of at most six words.");
      }
      if (i == 29) {
        at_30 = resident_kb();
        anon_30 = resident_kb("RssAnon");
      }
      if ((i + 1) % 100 == 0) {
        std::fprintf(stderr, "call %d: RSS %.1f MB, anonymous %.1f MB\n", i + 1,
                     static_cast<double>(resident_kb()) / 1024.0,
                     static_cast<double>(resident_kb("RssAnon")) / 1024.0);
      }
      if (i == 99) {
        at_100 = resident_kb();
        anon_100 = resident_kb("RssAnon");
      }
    }
    at_end = resident_kb();
    anon_end = resident_kb("RssAnon");
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["rss_mb_at_30"] = static_cast<double>(at_30) / 1024.0;
  state.counters["growth_mb_30_to_100"] = static_cast<double>(at_100 - at_30) / 1024.0;
  state.counters["anon_growth_mb_30_to_100"] = static_cast<double>(anon_100 - anon_30) / 1024.0;
  state.counters["growth_mb_100_to_end"] = static_cast<double>(at_end - at_100) / 1024.0;
  state.counters["anon_growth_mb_100_to_end"] = static_cast<double>(anon_end - anon_100) / 1024.0;
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // The machine is shared: its load says how far the run's timing can be trusted.
  double load[1] = {0.0};
  if (getloadavg(load, 1) == 1) state.counters["load_average"] = load[0];
}

BENCHMARK(BM_Generate128)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Generate128Drafter)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Prefill)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PromptExact)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChatBesideHiddenStates)
    ->Arg(0)
    ->Arg(2048)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_WarmFollowup)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RssOver50Generations)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RssOverAlternatingCalls)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace kestrane

BENCHMARK_MAIN();
