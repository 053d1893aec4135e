/*
 * Lets other threads run work on the GTK thread by queueing items and adding one GLib source per
 * item. An accepted item is called with true when its turn comes, or with false if shutdown()
 * drops it first. The lock guards both the items and the stopped flag.
 */
#include "desktop/app/gtk/gtk_main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <optional>

namespace kestrane {

// The constructing thread becomes the main thread, so this must be created on the GTK thread.
GtkMainThread::GtkMainThread()
    : owner_(std::this_thread::get_id()), queue_(std::make_shared<Queue>()) {}

GtkMainThread::~GtkMainThread() { shutdown(); }

bool GtkMainThread::isMainThread() const { return std::this_thread::get_id() == owner_; }

// False means the queue has stopped and the item will not be called.
bool GtkMainThread::enqueue(Item item) {
  {
    std::lock_guard guard(queue_->lock);
    if (queue_->stopped) return false;
    queue_->items.push_back(std::move(item));
  }
  // Each source runs one item; the source holds the queue, so a source that fires after the
  // shell is gone finds an empty, stopped queue.
  auto* held = new std::shared_ptr<Queue>(queue_);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        Queue& queue = **static_cast<std::shared_ptr<Queue>*>(data);
        Item item;
        {
          std::lock_guard guard(queue.lock);
          if (queue.stopped || queue.items.empty()) return G_SOURCE_REMOVE;
          item = std::move(queue.items.front());
          queue.items.pop_front();
        }
        // Runs outside the lock, so the work may post more items without deadlocking.
        item(true);
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); });
  return true;
}

void GtkMainThread::post(std::function<void()> work) {
  enqueue([work = std::move(work)](bool run) {
    if (run) work();
  });
}

bool GtkMainThread::runSync(const std::function<void()>& work) {
  // Waiting here for the main loop would block the very thread that runs it, so the work is called
  // directly.
  if (isMainThread()) {
    {
      std::lock_guard guard(queue_->lock);
      if (queue_->stopped) return false;
    }
    work();
    return true;
  }
  return runQueuedAndWait([this](MainThreadItem item) { return enqueue(std::move(item)); }, work);
}

// A second call finds an empty queue and does nothing.
void GtkMainThread::shutdown() {
  std::deque<Item> dropped;
  {
    std::lock_guard guard(queue_->lock);
    queue_->stopped = true;
    dropped.swap(queue_->items);
  }
  for (auto& item : dropped) item(false);
}

}  // namespace kestrane
