// The demo model as a user meets it: 50 answers at the default sampling settings, each to a
// different question, through the backend's engine and llama.cpp. Prints the share of answers
// that ended with the end-of-turn token before the token limit (the goal is at least 95%), the
// median answer length in tokens, and how many answers showed "<unused" or other control-looking
// text. The model folder is KESTRANE_BENCH_MODEL, else the demo model the build makes.
//
//   bench_demo_model [answers]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/server/gemma_engine.h"

namespace {

using kestrane::ChatMessage;
using kestrane::GemmaEngine;
using kestrane::GenerationEvent;
using kestrane::Json;
using kestrane::ServerOptions;

struct Answer {
  std::string text;
  long long tokens = 0;
  bool ended_on_its_own = false;
  std::string error;
};

Answer ask(GemmaEngine& engine, const std::string& question) {
  Answer answer;
  auto job = engine.submit({}, question);
  for (;;) {
    GenerationEvent event = job.next();
    if (event.kind == kestrane::EVENT_TOKEN && event.payload.is_string()) {
      answer.text += event.payload.get<std::string>();
    } else if (event.kind == kestrane::EVENT_ERROR) {
      answer.error = event.payload.dump();
    } else if (event.kind == kestrane::EVENT_DONE) {
      const Json& stats = event.payload.value("stats", Json());
      if (stats.is_object()) {
        answer.tokens = stats.value("generation_tokens", 0LL);
        answer.ended_on_its_own = stats.value("finish_reason", Json()) == "stop";
      }
    }
    if (event.is_terminal()) return answer;
  }
}

// Text a user should never see from the demo: control and placeholder tokens.
bool looks_like_control(const std::string& text) {
  for (const char* mark : {"<unused", "<|", "|>", "<pad>", "<eos>", "<bos>", "<mask>", "<0x"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const char* env = std::getenv("KESTRANE_BENCH_MODEL");
  ServerOptions options;  // the default sampling settings
  options.model = env != nullptr && *env != '\0' ? env : KESTRANE_DEFAULT_DEMO_MODEL;
  options.warm_model = false;

  std::error_code ec;
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(options.model, ec)) {
    if (entry.path().extension() == ".gguf") bytes += entry.file_size(ec);
  }
  GemmaEngine engine(options, false);
  const auto load_started = std::chrono::steady_clock::now();
  const Answer first = ask(engine, "Hello");  // loads the model
  const double load_and_first =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - load_started).count();
  if (!first.error.empty()) {
    std::fprintf(stderr, "bench_demo_model: %s: %s\n", options.model.c_str(), first.error.c_str());
    return 1;
  }

  std::vector<Answer> answers;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    answers.push_back(ask(engine, "Question " + std::to_string(i + 1) +
                                      ": what can you tell me about topic " +
                                      std::to_string(i * 37 % 101) + "?"));
    if (!answers.back().error.empty()) {
      std::fprintf(stderr, "bench_demo_model: answer %d: %s\n", i + 1,
                   answers.back().error.c_str());
      return 1;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  int ended = 0, control = 0, empty = 0;
  std::vector<long long> lengths;
  for (const Answer& a : answers) {
    ended += a.ended_on_its_own ? 1 : 0;
    control += looks_like_control(a.text) ? 1 : 0;
    empty += a.tokens == 0 ? 1 : 0;
    lengths.push_back(a.tokens);
  }
  std::sort(lengths.begin(), lengths.end());
  const long long median = lengths[lengths.size() / 2];
  const double share = 100.0 * ended / count;

  std::printf("model: %s (%.1f MB)\n", options.model.c_str(), static_cast<double>(bytes) / 1e6);
  std::printf("load + first answer: %.2f s\n", load_and_first);
  std::printf("answers: %d in %.1f s, max_tokens %lld\n", count, seconds, options.max_tokens);
  std::printf("ended on their own: %d/%d (%.0f%%; goal >= 95%%)\n", ended, count, share);
  std::printf("length in tokens: median %lld, min %lld, max %lld; empty answers: %d\n", median,
              lengths.front(), lengths.back(), empty);
  std::printf("answers showing control-looking text (\"<unused\", \"<|\", ...): %d\n", control);
  for (int i = 0; i < std::min(count, 3); ++i) {
    std::printf("sample %d (%lld tokens): %s\n", i + 1, answers[i].tokens, answers[i].text.c_str());
  }
  return 0;
}
