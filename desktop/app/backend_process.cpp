#include "desktop/app/backend_process.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

namespace kestrane {

BackendProcess::BackendProcess(const ChildProcessLaunch& launch)
    : child_(std::make_unique<ChildProcess>(launch)),
      pid_(child_->pid()),
      pidfd_(child_->pidfd()) {}

bool BackendProcess::isRunning() const { return !waitForExit(std::chrono::milliseconds(0)); }

bool BackendProcess::waitForExit(std::chrono::milliseconds limit) const {
  // The pidfd stays readable once the child has ended, reaped or not, so this needs no lock.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ended{pidfd_, POLLIN, 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

int BackendProcess::wait() {
  std::lock_guard guard(lock_);
  return child_->wait();
}

std::optional<int> BackendProcess::terminationStatus() const {
  std::lock_guard guard(lock_);
  return child_->exitStatus();
}

bool BackendProcess::sendSignal(int signal) const {
  std::lock_guard guard(lock_);
  return child_->sendSignal(signal);
}

void terminateProcess(BackendProcess& process, std::chrono::milliseconds grace) {
  try {
    if (process.isRunning()) {
      process.sendSignal(SIGTERM);
      if (!process.waitForExit(grace)) process.sendSignal(SIGKILL);
    }
    process.wait();
  } catch (const std::exception&) {
    // waitid only fails for a child that is not ours; there is nothing left to wait for.
  }
}

}  // namespace kestrane
