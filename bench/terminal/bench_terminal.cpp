// Opening a long chat in the terminal client: load_thread of a 2,000-turn chat (the store's
// read, the transcript, the cleaned history and the list refresh) against the store's own
// load_turns on the same file, side by side. Target: within 1.5 times of load_turns.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backend/core/chat_store.h"
#include "backend/terminal/gemma_tui.h"
#include "tests/support/no_model_runtime.h"

namespace {

using namespace kestrane;

constexpr int TURNS = 2000;

struct Fixture {
  std::filesystem::path folder;
  std::int64_t chat = 0;
  std::unique_ptr<ChatStore> store;
  std::unique_ptr<GemmaTUI> client;

  Fixture() {
    char pattern[] = "/tmp/kestrane-bench-terminal-XXXXXX";
    folder = mkdtemp(pattern);
    const std::filesystem::path db = folder / "chats.sqlite";
    store = std::make_unique<ChatStore>(db);
    chat = store->create_thread("Long chat");
    // Saved answers are already cleaned; about 700 characters each.
    std::string answer;
    for (int i = 0; i < 7; ++i) {
      answer +=
          "Here is a fairly ordinary sentence of an answer, about a hundred characters "
          "long, with no markup. ";
    }
    for (int i = 0; i < TURNS; ++i) {
      store->save_turn(chat, "Question number " + std::to_string(i) + " about the project?",
                       answer);
    }
    TerminalOptions options;
    options.model = folder.string();
    options.chat_db = db.string();
    client = std::make_unique<GemmaTUI>(
        options, TuiServices{std::make_shared<kestrane::testing::NoModelRuntime>(), nullptr,
                             nullptr, nullptr});
  }
  ~Fixture() {
    client.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_StoreLoadTurns(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->load_turns(f.chat));
  state.SetItemsProcessed(state.iterations() * TURNS);
}
BENCHMARK(BM_StoreLoadTurns)->Unit(benchmark::kMillisecond);

void BM_ClientLoadThread(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.client->load_thread(f.chat);
    benchmark::DoNotOptimize(f.client->completed.data());
  }
  state.SetItemsProcessed(state.iterations() * TURNS);
}
BENCHMARK(BM_ClientLoadThread)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
