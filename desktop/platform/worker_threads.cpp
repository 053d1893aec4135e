/*
 * Runs each piece of work on its own thread and keeps a list of them under a lock. Every start
 * also joins the threads that have finished, so the list does not grow with past work.
 */
#include "desktop/platform/worker_threads.h"

#include <algorithm>

namespace kestrane {

void WorkerThreads::start(std::function<void()> work) {
  std::vector<Worker> finished;
  {
    std::lock_guard guard(lock_);
    auto running = std::stable_partition(workers_.begin(), workers_.end(),
                                         [](const Worker& w) { return !w.done->load(); });
    std::move(running, workers_.end(), std::back_inserter(finished));
    workers_.erase(running, workers_.end());
  }
  // Their work has returned; each join only waits for the thread's last instructions.
  for (auto& worker : finished) worker.thread.join();

  // The flag is shared because the list entry and the thread may end in either order.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), done] {
    struct MarkDone {
      std::atomic<bool>& flag;
      ~MarkDone() { flag.store(true); }
    } mark{*done};
    work();
  });
  std::lock_guard guard(lock_);
  workers_.push_back({std::move(thread), std::move(done)});
}

void WorkerThreads::joinAll() {
  // Running work may call start and add new threads, so the list is taken again until it is empty.
  // Joining happens outside the lock, or such a start would deadlock.
  for (;;) {
    std::vector<Worker> workers;
    {
      std::lock_guard guard(lock_);
      workers.swap(workers_);
    }
    if (workers.empty()) return;
    for (auto& worker : workers) worker.thread.join();
  }
}

}  // namespace kestrane
