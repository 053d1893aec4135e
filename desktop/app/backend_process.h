#pragma once

// The backend child as the app holds it: one owner reaps it (through its pidfd, under a
// lock), while any thread may ask whether it still runs or wait for its end.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/platform/child_process.h"

namespace kestrane {

class BackendProcess {
 public:
  // Throws std::system_error when the child cannot be started.
  explicit BackendProcess(const ChildProcessLaunch& launch);
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool isRunning() const;
  // True once the child has ended, waiting at most `limit`; does not reap.
  bool waitForExit(std::chrono::milliseconds limit) const;
  // Reaps the child (once) and returns its status: the exit status, or 128 + the signal.
  int wait();
  std::optional<int> terminationStatus() const;
  bool sendSignal(int signal) const;

 private:
  std::unique_ptr<ChildProcess> child_;
  pid_t pid_;
  int pidfd_;
  mutable std::mutex lock_;
};

// SIGTERM, up to `grace` for the child to end, then SIGKILL; returns once the child has
// been reaped (at once when it had already ended). Never throws.
void terminateProcess(BackendProcess& process, std::chrono::milliseconds grace);

inline constexpr std::chrono::milliseconds TERMINATION_GRACE{1000};

}  // namespace kestrane
