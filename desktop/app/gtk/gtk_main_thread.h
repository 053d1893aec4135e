#pragma once

// The GTK thread as the core's main thread: work hops onto GLib's default main context as
// idle sources. Once the loop has ended (shutdown), queued and later work is never run, and
// runSync answers false at once, so no worker waits forever on a loop that is gone.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/app/shell_interfaces.h"

namespace kestrane {

class GtkMainThread final : public MainThread {
 public:
  // Made on the GTK thread, which it then takes as the main thread.
  GtkMainThread();
  ~GtkMainThread() override;

  bool isMainThread() const override;
  void post(std::function<void()> work) override;
  bool runSync(const std::function<void()>& work) override;

  // The loop has ended: drops the queued work (each runSync waiter hears "not run").
  void shutdown();

 private:
  using Item = MainThreadItem;
  struct Queue {
    std::mutex lock;
    std::deque<Item> items;
    bool stopped = false;
  };
  bool enqueue(Item item);

  std::thread::id owner_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace kestrane
