/*
 * Runs a deferred update per thread id on a detached thread and keeps a second one for the same id
 * from starting meanwhile. schedule puts the id in the inflight set and starts the thread;
 * Core::run sleeps, calls the update and takes the id out again. The set is shared by callers and
 * update threads, so each access holds the Core's lock.
 */
#include "backend/core/summary_scheduler.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "backend/common/clock.h"
#include "backend/core/chat_store.h"

namespace kestrane {

struct SummaryScheduler::Core {
  UpdateFn update;
  std::chrono::milliseconds defer;
  mutable std::mutex lock;
  std::set<std::int64_t> inflight;

  void release(std::int64_t thread_id) noexcept {
    std::lock_guard<std::mutex> guard(lock);
    inflight.erase(thread_id);
  }

  void run(std::int64_t thread_id) noexcept;
};

namespace {

void report(const std::string& what, std::int64_t thread_id, const char* error) noexcept {
  std::fprintf(stderr, "Kestrane summary %s failed for chat %lld: %s\n", what.c_str(),
               static_cast<long long>(thread_id), error);
  std::fflush(stderr);
}

// Call only from a catch block: the bare throw re-raises the exception being handled to get at its
// text, and with none active it would end the process.
void report_current(const std::string& what, std::int64_t thread_id) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    report(what, thread_id, e.what());
  } catch (...) {
    report(what, thread_id, "unknown error");
  }
}

}  // namespace

void update_thread_summary_in_store(const std::filesystem::path& chat_db, std::int64_t thread_id,
                                    const SummarizeFn& summarize) {
  ChatStore store(chat_db);  // closed by its destructor, also on an error
  maybe_update_thread_summary(store, thread_id, summarize);
  store.close();
}

void SummaryScheduler::start_detached_thread(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

SummaryScheduler::SummaryScheduler(UpdateFn update, std::chrono::milliseconds defer,
                                   ThreadStarter start_thread)
    : core_(std::make_shared<Core>()), start_thread_(std::move(start_thread)) {
  core_->update = std::move(update);
  core_->defer = defer;
}

bool SummaryScheduler::schedule(std::int64_t thread_id) noexcept {
  {
    // The guard's scope ends before the thread starts, because release locks the same
    // non-recursive mutex and would deadlock in the catch branch.
    std::lock_guard<std::mutex> guard(core_->lock);
    if (!core_->inflight.insert(thread_id).second) return false;
  }
  try {
    // The lambda holds its own shared_ptr to the Core, so the update can finish after the
    // scheduler is destroyed.
    start_thread_([core = core_, thread_id] { core->run(thread_id); });
    return true;
  } catch (...) {
    // Without this the chat would stay marked and never be summarised again.
    core_->release(thread_id);
    report_current("thread start", thread_id);
    return false;
  }
}

void SummaryScheduler::Core::run(std::int64_t thread_id) noexcept {
  try {
    current_clock().sleep_ms(static_cast<double>(defer.count()));
    update(thread_id);
  } catch (...) {
    report_current("update", thread_id);
  }
  // Comes after the catch, so a failed update also frees the id for the next schedule call.
  release(thread_id);
}

void SummaryScheduler::run(std::int64_t thread_id) noexcept { core_->run(thread_id); }

bool SummaryScheduler::in_flight(std::int64_t thread_id) const {
  std::lock_guard<std::mutex> guard(core_->lock);
  return core_->inflight.contains(thread_id);
}

std::set<std::int64_t> SummaryScheduler::in_flight_ids() const {
  std::lock_guard<std::mutex> guard(core_->lock);
  return core_->inflight;
}

}  // namespace kestrane
