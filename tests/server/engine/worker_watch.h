#pragma once
// A test's watch on the engine's single worker, so tests wait on what the worker did rather
// than on the clock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/server/gemma_engine.h"

namespace kestrane::testing {

// Watches the engine's worker: counts queued and finished jobs, can hold the first job it
// takes until released or fail it, and tells when the worker has ended. Hand it to the
// engine at construction.
class WorkerWatch : public JobObserver {
 public:
  // Holds the worker inside the first job it takes until `release` is set.
  void hold_first_job() { hold_ = true; }
  // Throws `failure` from the first job taken, as a broken piece of bookkeeping would.
  void fail_first_job(std::function<void()> failure) { failure_ = std::move(failure); }

  void job_queued(const GenerationJob& job) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_stops_.push_back(job.stop_event);
    }
    bump(queued_);
  }
  void job_taken(const GenerationJob& job) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_stops_.push_back(job.stop_event);
    }
    changed_.notify_all();
    if (first_taken_) return;
    first_taken_ = true;
    entered.set();
    if (hold_) release.wait_for(std::chrono::seconds(20));
    if (failure_) failure_();
  }
  void job_finished() override { bump(finished_); }
  void worker_stopped() override { stopped.set(); }

  // True once `count` jobs (warm-ups included) have been finished since the engine started.
  bool wait_finished(size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return wait_count(finished_, count, limit);
  }
  bool wait_queued(size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return wait_count(queued_, count, limit);
  }
  // The stop flag of the generation job queued or taken `index`-th (from 0), once it has
  // been; null when that did not happen in time.
  std::shared_ptr<Event> queued_stop_flag(size_t index,
                                          std::chrono::seconds limit = std::chrono::seconds(20)) {
    return nth(queued_stops_, index, limit);
  }
  std::shared_ptr<Event> taken_stop_flag(size_t index,
                                         std::chrono::seconds limit = std::chrono::seconds(20)) {
    return nth(taken_stops_, index, limit);
  }

  Event entered;  // the first job was taken
  Event release;  // lets a held first job go on
  Event stopped;  // the worker took the stop sentinel

 private:
  std::shared_ptr<Event> nth(const std::vector<std::shared_ptr<Event>>& flags, size_t index,
                             std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return flags.size() > index; })) return nullptr;
    return flags[index];
  }
  void bump(size_t& counter) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counter;
    }
    changed_.notify_all();
  }
  bool wait_count(const size_t& counter, size_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return counter >= count; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t queued_ = 0;
  size_t finished_ = 0;
  std::vector<std::shared_ptr<Event>> queued_stops_;
  std::vector<std::shared_ptr<Event>> taken_stops_;
  bool hold_ = false;
  bool first_taken_ = false;  // worker thread only
  std::function<void()> failure_;
};

}  // namespace kestrane::testing
