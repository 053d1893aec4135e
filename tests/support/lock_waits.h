#pragma once
// SQLite's busy wait sleeps through the VFS: LockWaits is the default VFS with its sleep
// replaced, so a test sees a connection start waiting for a lock, can hold it there, or can
// let the waited time pass at once, and counts what was waited.
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>

namespace kestrane::testing {

class LockWaits {
 public:
  enum class Mode { REAL, HOLD_FIRST, INSTANT };

  // Registers the VFS as the default (once per process) and starts new records. Connections
  // opened afterwards use it.
  static LockWaits& start(Mode mode);

  // True once some connection has started a busy wait.
  bool wait_for_first_sleep();
  // Lets the held sleeper go on.
  void release();
  double slept_ms();
  int sleeps();

 private:
  static int sleep(sqlite3_vfs*, int microseconds);

  static inline LockWaits* instance_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_ = Mode::REAL;
  int sleeps_ = 0;
  long long slept_us_ = 0;
  bool released_ = false;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
};

}  // namespace kestrane::testing
