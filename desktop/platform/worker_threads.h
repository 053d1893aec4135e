#pragma once

// Background threads of the desktop app that are joined, never detached: starting one first
// joins those whose work has ended, so repeated runs (each Retry, each setup) keep no
// finished thread and its stack around; joinAll waits for the rest at shutdown.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrane {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads() { joinAll(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Any thread, also one of these workers.
  void start(std::function<void()> work);
  // Joins every worker, also those that workers start meanwhile. Not from a worker.
  void joinAll();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex lock_;
  std::vector<Worker> workers_;
};

}  // namespace kestrane
