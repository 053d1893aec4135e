#pragma once

// Background rolling-summary updates: at most one per chat at a time, each on its own
// short-lived detached thread that waits a little, opens its own chat store and runs
// maybe_update_thread_summary. A request for a chat whose update is scheduled or running is
// dropped, not queued. The application state owns one scheduler for the process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "backend/core/rolling_summary.h"

namespace kestrane {

inline constexpr std::chrono::milliseconds SUMMARY_UPDATE_DEFER{500};

// Opens a store on `chat_db`, runs maybe_update_thread_summary with `summarize` and closes
// the store, also when the update throws (the error then reaches the caller).
void update_thread_summary_in_store(const std::filesystem::path& chat_db, std::int64_t thread_id,
                                    const SummarizeFn& summarize);

class SummaryScheduler {
 public:
  // The body of one update (normally update_thread_summary_in_store over the chat
  // database). It may throw; the error is reported on standard error.
  using UpdateFn = std::function<void(std::int64_t thread_id)>;
  // Runs `body` on a new detached thread; throws when no thread can be started.
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  static void start_detached_thread(std::function<void()> body);

  explicit SummaryScheduler(UpdateFn update, std::chrono::milliseconds defer = SUMMARY_UPDATE_DEFER,
                            ThreadStarter start_thread = start_detached_thread);
  SummaryScheduler(const SummaryScheduler&) = delete;
  SummaryScheduler& operator=(const SummaryScheduler&) = delete;

  // Marks the chat and starts its update thread; returns at once. False when an update of
  // that chat is already in flight, or when no thread could be started (then the mark is
  // cleared again and the failure reported on standard error, so that a later save can
  // retry). Never throws.
  bool schedule(std::int64_t thread_id) noexcept;

  // The thread body: the wait, the update, then the mark cleared whatever happened.
  // Never throws.
  void run(std::int64_t thread_id) noexcept;

  bool in_flight(std::int64_t thread_id) const;
  std::set<std::int64_t> in_flight_ids() const;

 private:
  // Shared with the update threads, so a thread never outlives what it touches.
  struct Core;
  std::shared_ptr<Core> core_;
  ThreadStarter start_thread_;
};

}  // namespace kestrane
