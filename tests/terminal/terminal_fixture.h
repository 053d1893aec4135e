#pragma once
// A terminal client over a temporary chat database, the scripted model runtime, a scripted
// web search and a pinned clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/common/clock.h"
#include "backend/common/utf8.h"
#include "backend/core/chat_store.h"
#include "backend/core/web_search.h"
#include "backend/terminal/gemma_tui.h"
#include "tests/support/fake_model_runtime.h"
#include "tests/support/local_time.h"
#include "tests/support/lock_waits.h"
#include "tests/support/scoped_clock_override.h"
#include "tests/support/temp_dir.h"

namespace kestrane::testing {

// Answers every search with `answer` (none: no results) and records the calls.
class ScriptedSearch : public WebSearchClient {
 public:
  std::function<std::vector<SearchResult>(const std::string& query)> answer;

  std::vector<SearchResult> search(const std::string& query, int limit, bool include_content,
                                   int content_attempts) const override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({query, limit, include_content, content_attempts});
    }
    return answer ? answer(query) : std::vector<SearchResult>{};
  }
  std::vector<SearchImage> search_images(const std::string&, int) const override { return {}; }
  bool can_fetch_page(const std::string&) const override { return false; }
  std::string fetch_page_excerpt(const std::string&, const std::string&,
                                 const std::string&) const override {
    return "";
  }

  struct Call {
    std::string query;
    int limit;
    bool include_content;
    int content_attempts;
  };
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

// What the status line says when another program holds the chat database past the busy wait.
inline const std::string DATABASE_BUSY = ChatDatabaseBusyError().what();

// While it lives, the store's busy waits pass at once on connections opened after it: a refused
// operation has waited its whole time-out without the test waiting for it.
class InstantLockWaits {
 public:
  InstantLockWaits() : waits(LockWaits::start(LockWaits::Mode::INSTANT)) {}
  ~InstantLockWaits() { LockWaits::start(LockWaits::Mode::REAL); }
  InstantLockWaits(const InstantLockWaits&) = delete;
  InstantLockWaits& operator=(const InstantLockWaits&) = delete;

  // Counts the waits from now on.
  void restart() { LockWaits::start(LockWaits::Mode::INSTANT); }
  // Whether one operation waited out the whole busy time-out since restart(), and no more.
  bool waited_once() {
    return waits.slept_ms() >= 0.9 * CHAT_STORE_BUSY_TIMEOUT_MS &&
           waits.slept_ms() <= CHAT_STORE_BUSY_TIMEOUT_MS;
  }

  LockWaits& waits;
};

class TuiTest : public ::testing::Test {
 protected:
  TuiTest() { std::filesystem::create_directories(model_dir()); }

  std::filesystem::path model_dir() const { return dir / "models" / "gemma-4-e4b-it-4bit"; }
  std::filesystem::path db_path() const { return dir / "chats" / "chats.sqlite"; }

  TerminalOptions options() const {
    TerminalOptions o;
    o.model = model_dir().string();
    o.chat_db = db_path().string();
    o.system = "You are a test.";
    return o;
  }

  std::unique_ptr<GemmaTUI> make(const TerminalOptions& o) {
    TuiServices services;
    services.runtime = runtime;
    services.web_search = search;
    auto client = std::make_unique<GemmaTUI>(o, std::move(services));
    // The main loop measures the window before any key; a wide one has room for every band.
    client->fit_to_window(40, 140);
    return client;
  }
  std::unique_ptr<GemmaTUI> make() { return make(options()); }

  // Applies the running turn's events as they arrive until no generation runs (a web
  // answer started by a tool request runs too).
  static void settle(GemmaTUI& tui) {
    while (tui.generating) {
      std::optional<GenerationEvent> event = tui.events.get_for(std::chrono::seconds(20));
      ASSERT_TRUE(event) << "the generation never ended";
      tui.handle_event(*event);
    }
  }

  static void type(GemmaTUI& tui, const std::string& text) {
    for (char32_t cp : to_u32(text)) tui.handle_key(Key::character(cp));
  }
  // Types the text and presses Enter.
  static void submit(GemmaTUI& tui, const std::string& text) {
    type(tui, text);
    tui.handle_key(Key::character(U'\n'));
  }

  // A second connection to the client's database, on this thread.
  ChatStore& store() {
    if (!store_) store_ = std::make_unique<ChatStore>(db_path());
    return *store_;
  }

  TempDir dir;
  ScopedClockOverride clock{local_time_point(2026, 3, 5, 15, 7), 1'000'000.0};
  std::shared_ptr<FakeModelRuntime> runtime = std::make_shared<FakeModelRuntime>();
  std::shared_ptr<ScriptedSearch> search = std::make_shared<ScriptedSearch>();

 private:
  std::unique_ptr<ChatStore> store_;
};

}  // namespace kestrane::testing
