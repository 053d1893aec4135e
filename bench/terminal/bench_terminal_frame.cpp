// One frame of the terminal client on the in-memory grid: a 200-message transcript of about
// 2 KB a message at 200 x 60, as while an answer streams (the transcript changes before every
// frame, so it is wrapped again) and idle (unchanged), side by side with the same frame over an
// empty transcript. Target: the streaming frame within 5 ms (the main loop draws one every
// 50 ms).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backend/terminal/gemma_tui.h"
#include "tests/support/grid_terminal.h"
#include "tests/support/no_model_runtime.h"

namespace {

using namespace kestrane;

constexpr int MESSAGES = 200;

struct Fixture {
  std::filesystem::path folder;
  std::unique_ptr<GemmaTUI> client;
  std::vector<ChatMessage> long_transcript;

  Fixture() {
    char pattern[] = "/tmp/kestrane-bench-frame-XXXXXX";
    folder = mkdtemp(pattern);
    TerminalOptions options;
    options.model = folder.string();
    options.chat_db = (folder / "chats.sqlite").string();
    client = std::make_unique<GemmaTUI>(
        options, TuiServices{std::make_shared<kestrane::testing::NoModelRuntime>(), nullptr,
                             nullptr, nullptr});
    // About 2 KB a message, in paragraphs, with a few non-ASCII words.
    std::string text;
    while (text.size() < 2048) {
      text += "A sentence of an ordinary answer with café, naïve and 東京 in it, ";
      if (text.size() % 5 == 0) text += "\n\n";
    }
    for (int i = 0; i < MESSAGES; ++i) {
      long_transcript.push_back({i % 2 == 0 ? "user" : "assistant", text});
    }
  }
  ~Fixture() {
    client.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void frame(benchmark::State& state, const std::vector<ChatMessage>& messages, bool streaming) {
  Fixture& f = fixture();
  f.client->messages = messages;
  f.client->threads = {{1, "Long chat", "", "", MESSAGES / 2}};
  f.client->current_thread_id = 1;
  testing::GridTerminal grid(60, 200);
  for (auto _ : state) {
    if (streaming && !f.client->messages.empty()) f.client->messages.back().text += "x";
    f.client->render(grid);
  }
  if (!grid.violations.empty()) state.SkipWithError(grid.violations.front().c_str());
}

void BM_FrameLongTranscriptStreaming(benchmark::State& state) {
  frame(state, fixture().long_transcript, true);
}
BENCHMARK(BM_FrameLongTranscriptStreaming)->Unit(benchmark::kMillisecond);

void BM_FrameLongTranscriptIdle(benchmark::State& state) {
  frame(state, fixture().long_transcript, false);
}
BENCHMARK(BM_FrameLongTranscriptIdle)->Unit(benchmark::kMillisecond);

void BM_FrameEmptyTranscript(benchmark::State& state) { frame(state, {}, false); }
BENCHMARK(BM_FrameEmptyTranscript)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
