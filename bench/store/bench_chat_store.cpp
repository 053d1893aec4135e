// Chat store at scale: 100,000 turns over 1,000 chats. Targets: opening a store runs
// no index rebuild, listing chats takes under 20 ms, and one chat's full-text
// retrieval stays under 5 ms at the 99th percentile (see the p99_ms counter).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backend/core/chat_store.h"
#include "backend/core/sqlite_db.h"

namespace {

using kestrane::ChatStore;
using kestrane::SqliteConnection;
using kestrane::SqliteTransaction;

// Times ChatStore's open, list, search and load calls against one synthetic database shared by the
// whole process. The first benchmark to call BenchDb::get() pays for building it, before its timed
// loop starts. BenchDb also keeps the word ranks of each user message, from which the search
// benchmark later builds queries that match real text. Random generators have fixed seeds, so runs
// with the same build repeat the same data and the same picks. Each benchmark opens its own store
// on the shared file and only reads through it, which keeps the results independent of the order
// they run in.
constexpr int CHATS = 1000;
constexpr int TURNS_PER_CHAT = 100;
constexpr int VOCABULARY = 20000;
constexpr int STOP_WORDS = 60;        // the most frequent ranks, left out of queries
constexpr int ACTIVE_CHATS = 4;       // chats in use at the same time
constexpr int LONG_LIVED_CHATS = 10;  // chats 0..9: turns spread over the whole history

// Filled by BenchDb::fill in insertion order: user_words[t] holds the ranks of the chat's t-th
// user message, repeats included, and newest_turn_id ends as the id of its last inserted turn.
struct Chat {
  std::int64_t thread_id = 0;
  std::int64_t newest_turn_id = 0;
  std::vector<std::vector<int>> user_words;  // word ranks per turn
};

class BenchDb {
 public:
  static BenchDb& get() {
    // A function-local static, because the benchmark library may call a benchmark function several
    // times while it settles the iteration count; the database is still built once and removed at
    // process exit.
    static BenchDb db;
    return db;
  }
  ~BenchDb() {
    // Being set is enough, even to an empty value, to keep the folder.
    if (std::getenv("KESTRANE_BENCH_KEEP_DB") != nullptr) {
      std::fprintf(stderr, "kept %s\n", path_.c_str());
      return;
    }
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  const std::vector<Chat>& chats() const { return chats_; }
  const std::string& word(int rank) const { return words_[rank]; }

 private:
  BenchDb() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrane-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so dir_ can take its value only after this
    // call.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    path_ = dir_ / "chats" / "bench.sqlite";
    // Must come before fill(), which indexes words_ by rank.
    make_words();
    fill();
  }

  void make_words() {
    static const char* syllables[] = {"ka", "lo", "mi",  "ne",  "ru",  "sa",  "ti",  "vo", "ze",
                                      "pa", "qu", "bri", "dan", "fel", "gor", "hes", "jun"};
    std::mt19937_64 rng(7);
    // The upper bound 16 is the last index of the 17 syllables; change both together.
    std::uniform_int_distribution<int> count(1, 4), pick(0, 16);
    while (static_cast<int>(words_.size()) < VOCABULARY) {
      std::string w;
      for (int n = count(rng); n > 0; --n) w += syllables[pick(rng)];
      w += std::to_string(words_.size() % 97);  // keeps words distinct enough
      words_.push_back(w);
    }
  }

  // Writes through a plain connection instead of ChatStore, in three steps: plan the order of
  // turns, insert chats and turns in that order, then set each chat's last_updated from its turns.
  void fill() {
    { ChatStore schema(path_); }  // the real schema, triggers included
    SqliteConnection conn(path_);
    // Fast bulk load; the stores opened afterwards use the normal settings.
    conn.exec(
        "PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY; PRAGMA cache_size = -500000");
    std::vector<double> weights(VOCABULARY);
    // Weight falls as 1/(rank + 1): rank 0 is drawn twice as often as rank 1 and 100 times as
    // often as rank 99. A low rank therefore means a common word, which the query builder relies
    // on.
    for (int i = 0; i < VOCABULARY; ++i) weights[i] = 1.0 / (i + 1);
    std::discrete_distribution<int> zipf(weights.begin(), weights.end());
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> user_len(8, 30), answer_len(40, 120);
    // Records the drawn ranks only when given a vector; answers pass nullptr, so queries are built
    // from user words alone.
    auto sentence = [&](int n, std::vector<int>* ranks) {
      std::string out;
      for (int i = 0; i < n; ++i) {
        const int r = zipf(rng);
        if (ranks) ranks->push_back(r);
        if (!out.empty()) out += ' ';
        out += words_[r];
      }
      return out;
    };

    // Turn order as one user makes it: a few chats active at a time, each finished
    // before the next starts, plus a few long-lived chats that get turns all along.
    std::vector<int> schedule;
    {
      std::vector<int> active;
      std::vector<int> left(CHATS, TURNS_PER_CHAT);
      // Chats 0..9 are held back here and mixed in after the loop.
      int next = LONG_LIVED_CHATS;
      while (static_cast<int>(active.size()) < ACTIVE_CHATS) active.push_back(next++);
      while (!active.empty()) {
        std::uniform_int_distribution<size_t> pick(0, active.size() - 1);
        const size_t slot = pick(rng);
        const int chat = active[slot];
        schedule.push_back(chat);
        // A finished chat hands its slot to the next unused one. Once all chats have started,
        // slots are removed instead, so the active list shrinks to empty and the loop ends.
        if (--left[chat] == 0) {
          if (next < CHATS) {
            active[slot] = next++;
          } else {
            active.erase(active.begin() + static_cast<std::ptrdiff_t>(slot));
          }
        }
      }
      // The range is fixed at the 99,000 turns planned so far. The schedule only grows during the
      // inserts, so each drawn position stays valid.
      std::uniform_int_distribution<size_t> position(0, schedule.size());
      for (int chat = 0; chat < LONG_LIVED_CHATS; ++chat) {
        for (int t = 0; t < TURNS_PER_CHAT; ++t) {
          schedule.insert(schedule.begin() + static_cast<std::ptrdiff_t>(position(rng)), chat);
        }
      }
    }

    // One transaction spans all the inserts and the final update; otherwise each statement would
    // commit on its own.
    SqliteTransaction tx(conn);
    auto thread =
        conn.prepare("INSERT INTO threads (title, created_at, last_updated) VALUES (?, ?, ?)");
    auto turn = conn.prepare(
        "INSERT INTO turns (thread_id, user_message, assistant_response, timestamp) "
        "VALUES (?, ?, ?, ?)");
    chats_.resize(CHATS);
    for (int c = 0; c < CHATS; ++c) {
      thread.reset();
      thread.bind(1, "chat " + std::to_string(c))
          .bind(2, std::string_view("2025-01-01T00:00:00"))
          .bind(3, std::string_view("2025-01-01T00:00:00"));
      thread.run();
      chats_[c].thread_id = conn.last_insert_rowid();
    }
    long minute = 0;
    for (const int c : schedule) {
      Chat& chat = chats_[c];
      char stamp[64];
      // One minute per turn: minute 1500 gives day 1 + 1500 / 1440 = 2 and hour 25 % 24 = 1, so
      // 2025-01-02T01:00:00. The % 28 keeps the day valid in February too.
      std::snprintf(stamp, sizeof stamp, "2025-%02ld-%02ldT%02ld:%02ld:00", 1 + minute / 40000,
                    1 + (minute / 1440) % 28, (minute / 60) % 24, minute % 60);
      ++minute;
      std::vector<int> ranks;
      const std::string user = sentence(user_len(rng), &ranks);
      turn.reset();
      turn.bind(1, chat.thread_id).bind(2, user).bind(3, sentence(answer_len(rng), nullptr));
      turn.bind(4, std::string_view(stamp));
      turn.run();
      chat.newest_turn_id = conn.last_insert_rowid();
      chat.user_words.push_back(std::move(ranks));
    }
    auto touch = conn.prepare(
        "UPDATE threads SET last_updated = (SELECT MAX(timestamp) FROM turns "
        "WHERE turns.thread_id = threads.thread_id)");
    touch.run();
    tx.commit();
  }

  std::filesystem::path dir_, path_;
  std::vector<std::string> words_;
  std::vector<Chat> chats_;
};

// SQLite changes this value on a connection when a different connection commits, not for its own
// commits, so two readings are comparable only on the same open connection.
std::int64_t data_version(SqliteConnection& conn) {
  auto stmt = conn.prepare("PRAGMA data_version");
  stmt.step();
  return stmt.column_int64(0);
}

// Sorts the caller's samples in place, so their time order is lost. With no samples it sets no
// counters.
void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    // With 3,000 samples the 0.99 quantile reads index 2970; the min keeps the index inside the
    // vector for q up to 1.
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
}

void BM_OpenStore(benchmark::State& state) {
  auto& db = BenchDb::get();
  // Stays open across the loop and is separate from the stores under test, as data_version
  // requires to notice their commits.
  SqliteConnection watcher(db.path());
  const auto before = data_version(watcher);
  for (auto _ : state) {
    ChatStore store(db.path());
    benchmark::DoNotOptimize(store.fts_available());
  }
  // Any committed write (an index rebuild above all) would change the data version.
  if (data_version(watcher) != before) state.SkipWithError("opening wrote to the database");
}
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond);

void BM_ListThreads(benchmark::State& state) {
  auto& db = BenchDb::get();
  ChatStore store(db.path());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto threads = store.list_threads();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (threads.size() != CHATS) state.SkipWithError("wrong chat count");
    benchmark::DoNotOptimize(threads);
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_ListThreads)->Unit(benchmark::kMillisecond);

// Queries as the context memory makes them: a few distinct, not-too-common words of a
// user message in the same chat, each quoted, joined with OR.
// range(0): words per query; range(1): 1 = only the long-lived chats, 0 = any chat.
void BM_FtsRetrieval(benchmark::State& state) {
  auto& db = BenchDb::get();
  ChatStore store(db.path());
  std::mt19937_64 rng(99);
  // The long-lived chats have their turns scattered across the table, while the others' lie close
  // together, so the two settings search different row layouts.
  std::uniform_int_distribution<int> pick_chat(0,
                                               state.range(1) ? LONG_LIVED_CHATS - 1 : CHATS - 1);
  std::uniform_int_distribution<int> pick_turn(0, TURNS_PER_CHAT - 1);
  std::vector<double> ms;
  std::size_t hits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Chat& chat = db.chats()[pick_chat(rng)];
    std::vector<int> ranks = chat.user_words[pick_turn(rng)];
    // Sorting puts the commonest words first and brings repeats together for unique. With 4 words
    // per query, ranks 75, 3, 410, 60, 75 become 3, 60, 75, 410; rank 3 is skipped and the other
    // three are joined with OR.
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    std::string query;
    int used = 0;
    for (int r : ranks) {
      if (r < STOP_WORDS || used == static_cast<int>(state.range(0))) continue;
      query += (query.empty() ? "\"" : " OR \"") + db.word(r) + "\"";
      ++used;
    }
    // When every rank is below STOP_WORDS, the rarest word stands in. ranks cannot be empty, since
    // a user message has at least 8 words.
    if (query.empty()) query = "\"" + db.word(ranks.back()) + "\"";
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto found = store.search_thread_context_fts(chat.thread_id, query, chat.newest_turn_id, 6);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    hits += found.size();
  }
  // Checked after the loop, so search being switched off during the queries also marks the run as
  // failed.
  if (!store.fts_available()) state.SkipWithError("full-text search switched off");
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ms.size());
  report_percentiles(state, ms);
}
BENCHMARK(BM_FtsRetrieval)
    ->ArgNames({"words", "long_lived"})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({4, 1})
    ->Iterations(3000)
    ->Unit(benchmark::kMillisecond);

void BM_LoadContextInputs(benchmark::State& state) {
  auto& db = BenchDb::get();
  ChatStore store(db.path());
  std::mt19937_64 rng(5);
  // Drawn over all chats, so about 1 load in 100 hits a long-lived chat.
  std::uniform_int_distribution<int> pick_chat(0, CHATS - 1);
  for (auto _ : state) {
    auto turns = store.load_thread_context_inputs(db.chats()[pick_chat(rng)].thread_id);
    benchmark::DoNotOptimize(turns);
  }
}
BENCHMARK(BM_LoadContextInputs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
