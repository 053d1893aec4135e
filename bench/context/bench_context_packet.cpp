// Context packets of a long chat. Target: building the normal-chat packet of a chat of
// 5,000 turns takes under 20 ms. Two chats: short turns (about 330 code points a turn)
// and long ones (about 1,150, answers of 40 to 160 words). The packet's parts are timed
// apart too: the store reading every turn, and the context memory's one pass over the
// stored texts for the message's tokens.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backend/core/chat_store.h"
#include "backend/core/context_memory.h"
#include "backend/core/older_turn_retrieval.h"
#include "backend/core/sqlite_db.h"

namespace {

using kestrane::ChatStore;

constexpr int TURNS = 5000;
constexpr int VOCABULARY = 8000;

struct TurnShape {
  int user_min, user_max, answer_min, answer_max;  // words
};
constexpr TurnShape SHAPES[] = {{4, 14, 10, 50}, {8, 40, 40, 160}};

class LongChat {
 public:
  // 0: short turns, 1: long turns.
  static LongChat& get(int shape) {
    static std::map<int, std::unique_ptr<LongChat>> chats;
    auto& chat = chats[shape];
    if (!chat) chat.reset(new LongChat(SHAPES[shape]));
    return *chat;
  }
  ~LongChat() {
    if (std::getenv("KESTRANE_BENCH_KEEP_DB") != nullptr) {
      std::fprintf(stderr, "kept %s\n", path_.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::int64_t thread_id() const { return thread_id_; }
  // A question in the chat's vocabulary, so that retrieval has real work.
  std::string question(int i) const {
    return "Can you remind me what we said about " + words_[(i * 37) % VOCABULARY] + " and " +
           words_[(i * 101 + 5) % VOCABULARY] + " for the " + words_[(i * 13 + 2) % 200] + " plan?";
  }

 private:
  explicit LongChat(const TurnShape& shape) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    path_ = dir_ / "chats.sqlite";
    make_words();
    fill(shape);
  }

  void make_words() {
    static const char* syllables[] = {"ka", "lo", "mi",  "ne",  "ru",  "sa",  "ti",  "vo", "ze",
                                      "pa", "qu", "bri", "dan", "fel", "gor", "hes", "jun"};
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> count(2, 4), pick(0, 16);
    while (static_cast<int>(words_.size()) < VOCABULARY) {
      std::string w;
      for (int n = count(rng); n > 0; --n) w += syllables[pick(rng)];
      words_.push_back(w + std::to_string(words_.size() % 13));
    }
  }

  // Zipf-like word choice: a few words are everywhere, most are rare.
  std::string sentence(std::mt19937_64& rng, int n) const {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::string out;
    for (int i = 0; i < n; ++i) {
      const double x = u(rng);
      const int rank = static_cast<int>(VOCABULARY * x * x * x) % VOCABULARY;
      if (!out.empty()) out += (i % 12 == 0) ? ". " : " ";
      out += words_[rank];
    }
    return out + ".";
  }

  void fill(const TurnShape& shape) {
    std::mt19937_64 rng(3);
    {
      ChatStore store(path_);  // the real schema, full-text triggers included
      thread_id_ = store.create_thread("Long chat");
      store.upsert_thread_context(thread_id_, sentence(rng, 300), TURNS - 10);
    }
    // Bulk load in one transaction; the stores opened afterwards use the normal settings.
    kestrane::SqliteConnection conn(path_);
    conn.exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY");
    kestrane::SqliteTransaction tx(conn);
    auto turn = conn.prepare(
        "INSERT INTO turns (thread_id, user_message, assistant_response, timestamp) "
        "VALUES (?, ?, ?, ?)");
    std::uniform_int_distribution<int> user_len(shape.user_min, shape.user_max);
    std::uniform_int_distribution<int> answer_len(shape.answer_min, shape.answer_max);
    for (int i = 0; i < TURNS; ++i) {
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "2025-%02d-%02dT%02d:%02d:00", 1 + i / 40000,
                    1 + (i / 1440) % 28, (i / 60) % 24, i % 60);
      turn.reset();
      turn.bind(1, thread_id_)
          .bind(2, sentence(rng, user_len(rng)))
          .bind(3, sentence(rng, answer_len(rng)))
          .bind(4, std::string_view(stamp));
      turn.run();
    }
    tx.commit();
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::vector<std::string> words_;
  std::int64_t thread_id_ = 0;
};

void packet_benchmark(benchmark::State& state, std::string_view kind, bool without_fts5) {
  LongChat& chat = LongChat::get(static_cast<int>(state.range(0)));
  ChatStore store(chat.path(), {.without_fts5 = without_fts5});
  int i = 0;
  std::int64_t chars = 0;
  std::int64_t retrieved = 0;
  for (auto _ : state) {
    const auto packet =
        kestrane::build_context_packet(kind, chat.question(i++), chat.thread_id(), &store);
    chars = packet.approximate_input_chars;
    retrieved = static_cast<std::int64_t>(packet.retrieved_turns.size());
    benchmark::DoNotOptimize(packet);
  }
  state.counters["input_chars"] = static_cast<double>(chars);
  state.counters["retrieved"] = static_cast<double>(retrieved);
}

void BM_NormalChatPacket5000Turns(benchmark::State& state) {
  packet_benchmark(state, kestrane::CONTEXT_CALL_NORMAL_CHAT, false);
}
BENCHMARK(BM_NormalChatPacket5000Turns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Without the full-text index every packet ranks older turns by token overlap.
void BM_NormalChatPacketOverlapFallback5000Turns(benchmark::State& state) {
  packet_benchmark(state, kestrane::CONTEXT_CALL_NORMAL_CHAT, true);
}
BENCHMARK(BM_NormalChatPacketOverlapFallback5000Turns)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The store's share of a packet: reading every turn of the chat.
void BM_LoadContextInputs5000Turns(benchmark::State& state) {
  LongChat& chat = LongChat::get(static_cast<int>(state.range(0)));
  ChatStore store(chat.path());
  for (auto _ : state) {
    auto turns = store.load_thread_context_inputs(chat.thread_id());
    benchmark::DoNotOptimize(turns);
  }
}
BENCHMARK(BM_LoadContextInputs5000Turns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The context memory's own pass: finding the message's tokens in every stored turn.
void BM_MessageTokenIndex5000Turns(benchmark::State& state) {
  LongChat& chat = LongChat::get(static_cast<int>(state.range(0)));
  ChatStore store(chat.path());
  const auto turns = store.load_thread_context_inputs(chat.thread_id());
  int i = 0;
  for (auto _ : state) {
    const kestrane::MessageTokenIndex index(chat.question(i++), turns);
    benchmark::DoNotOptimize(index.salient_tokens());
  }
}
BENCHMARK(BM_MessageTokenIndex5000Turns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
