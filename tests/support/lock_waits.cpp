/*
 * Wraps SQLite's default VFS in a copy with its own sleep, so that busy waits become visible to a
 * test. start() registers the copy and resets the records, connections then wait through sleep(),
 * and the test watches or releases them from another thread. One mutex guards the records, and one
 * condition variable carries both signals: a sleep has begun, and the hold is over.
 */
#include "tests/support/lock_waits.h"

#include <chrono>
#include <stdexcept>

namespace kestrane::testing {

LockWaits& LockWaits::start(Mode mode) {
  // Not freed, because SQLite keeps the pointer it is given at registration.
  static LockWaits* waits = [] {
    auto* made = new LockWaits();
    made->real_ = sqlite3_vfs_find(nullptr);
    made->vfs_ = *made->real_;
    made->vfs_.zName = "kestrane-lock-waits";
    made->vfs_.pAppData = made->real_->pAppData;
    made->vfs_.xSleep = &LockWaits::sleep;
    // Set before registration, since the static sleep() finds its object only through this
    // pointer.
    instance_ = made;
    if (sqlite3_vfs_register(&made->vfs_, 1) != SQLITE_OK) throw std::runtime_error("vfs");
    return made;
  }();
  std::lock_guard<std::mutex> lock(waits->mutex_);
  waits->mode_ = mode;
  waits->sleeps_ = 0;
  waits->slept_us_ = 0;
  waits->released_ = false;
  return *waits;
}

bool LockWaits::wait_for_first_sleep() {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_ > 0; });
}

void LockWaits::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

double LockWaits::slept_ms() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<double>(slept_us_) / 1000.0;
}

int LockWaits::sleeps() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

int LockWaits::sleep(sqlite3_vfs*, int microseconds) {
  LockWaits& waits = *instance_;
  std::unique_lock<std::mutex> lock(waits.mutex_);
  const bool first = waits.sleeps_++ == 0;
  waits.slept_us_ += microseconds;
  waits.changed_.notify_all();
  if (waits.mode_ == Mode::INSTANT) return microseconds;
  if (waits.mode_ == Mode::HOLD_FIRST && first) {
    waits.changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waits.released_; });
    return microseconds;
  }
  // Without the unlock, a real sleep would block the test's reads of the counters.
  lock.unlock();
  return waits.real_->xSleep(waits.real_, microseconds);
}

}  // namespace kestrane::testing
