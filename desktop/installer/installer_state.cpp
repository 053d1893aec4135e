/*
 * Coordinates an install run with a cancel from another thread, and manages the life of one helper
 * process. startHelper publishes the helper and launches it, waitDraining watches its pidfd and
 * output together, and finishHelper shuts it down and clears the shared pointer. The flags and
 * currentProcess_ are guarded by stateLock_, which is released before slow work such as waiting
 * for a process. Closing the liveness pipe is the stop signal that cancel and finishHelper have in
 * common.
 */
#include "desktop/installer/installer_state.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "desktop/installer/installer_error.h"

namespace kestrane {

namespace {

using std::chrono::milliseconds;

// finishHelper can spend this twice, so a stubborn helper gets up to 3 seconds before SIGKILL.
constexpr milliseconds HELPER_GRACE{1500};

}  // namespace

void LivenessPipe::close() {
  // The exchange hands the descriptor to exactly one caller. A second close sees -1 and does
  // nothing, so it cannot hit a number the system has since reused.
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

PipeEnds makeLivenessPipe() { return makeCloexecPipe(); }

KSInstallerHelperProcess::KSInstallerHelperProcess(ChildProcessLaunch launch, PipeEnds liveness,
                                                   PipeEnds output)
    : launch(std::move(launch)),
      livenessRead(std::move(liveness.readEnd)),
      livenessPipe(std::move(liveness.writeEnd)),
      outputRead(std::move(output.readEnd)),
      outputWrite(std::move(output.writeEnd)) {}

bool KSInstallerHelperProcess::drainOutput() {
  for (;;) {
    pollfd readable{outputRead.get(), POLLIN, 0};
    // A zero timeout only asks whether data is there, which keeps the read below from blocking.
    int ready = ::poll(&readable, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;
    char chunk[65536];
    ssize_t n = ::read(outputRead.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error are treated alike: the caller stops watching the pipe.
    if (n <= 0) return false;
    output.append(chunk, static_cast<size_t>(n));
  }
}

bool KSInstallerHelperProcess::waitDraining(milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool outputOpen = true;
  for (;;) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fds[2] = {{process->pidfd(), POLLIN, 0}, {outputRead.get(), POLLIN, 0}};
    // Once the output has ended, only the pidfd is polled; a hung-up pipe would report ready at
    // once and make the loop spin. A deadline already past becomes 0, which still gives one check.
    int ready =
        ::poll(fds, outputOpen ? 2 : 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw std::system_error(errno, std::generic_category(), "poll");
    // Tested before the output, so bytes that arrived last may still be in the pipe when this
    // returns true.
    if (fds[0].revents != 0) return true;
    if (ready == 0) return false;
    if (outputOpen && fds[1].revents != 0) outputOpen = drainOutput();
  }
}

void InstallerState::cancel() {
  std::shared_ptr<KSInstallerHelperProcess> helper;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    // After beginActivation the flag stays false, so checkpoint no longer throws, yet a running
    // helper is still told to stop.
    if (!activationStarted_) cancelled_ = true;
    // The shared pointer keeps the helper alive after the lock is released, even if finishHelper
    // clears currentProcess_ meanwhile.
    helper = currentProcess_;
  }
  cancelRequested_.notify_all();
  if (helper) helper->livenessPipe.close();
}

void InstallerState::checkpoint() const {
  if (isCancelled()) throw KSInstallerError::cancelled();
}

bool InstallerState::isCancelled() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return cancelled_;
}

bool InstallerState::pauseUnlessCancelled(milliseconds pause) const {
  std::unique_lock<std::mutex> lock(stateLock_);
  // The wait gives up the lock while sleeping, so cancel can get in. The predicate filters out
  // spurious wake-ups and returns true at once if the cancel came earlier.
  return cancelRequested_.wait_for(lock, pause, [this] { return cancelled_; });
}

void InstallerState::beginActivation() {
  std::lock_guard<std::mutex> lock(stateLock_);
  // Test and set share one lock, so a cancel either lands before and throws here, or comes after
  // and leaves the flag untouched.
  if (cancelled_) throw KSInstallerError::cancelled();
  activationStarted_ = true;
}

bool InstallerState::activationStarted() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return activationStarted_;
}

void InstallerState::clearPreserveSetupLockOnExit() {
  std::lock_guard<std::mutex> lock(stateLock_);
  preserveSetupLockOnExit_ = false;
}

bool InstallerState::preserveSetupLockOnExit() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return preserveSetupLockOnExit_;
}

void InstallerState::startHelper(const std::shared_ptr<KSInstallerHelperProcess>& helper) {
  std::unique_lock<std::mutex> lock(stateLock_);
  if (cancelled_) {
    lock.unlock();
    helper->livenessRead.reset();
    helper->livenessPipe.close();
    throw KSInstallerError::cancelled();
  }
  currentProcess_ = helper;
  try {
    // Launching under the lock leaves no gap in which cancel could miss a helper about to start.
    helper->process = std::make_unique<ChildProcess>(helper->launch);
  } catch (...) {
    currentProcess_.reset();
    lock.unlock();
    helper->livenessRead.reset();
    helper->livenessPipe.close();
    throw;
  }
  lock.unlock();
  // The child holds its own copies now; the output pipe ends once every writer has gone.
  helper->livenessRead.reset();
  // While this copy stayed open, drainOutput could never see the end of the pipe.
  helper->outputWrite.reset();
}

void InstallerState::finishHelper(const std::shared_ptr<KSInstallerHelperProcess>& helper) {
  if (!helper->process) return;  // never started
  ChildProcess& process = *helper->process;
  bool wasRunning = false;
  try {
    // Sampled before the pipe is closed, so a helper that ended by itself does not set
    // preserveSetupLockOnExit_.
    wasRunning = process.isRunning();
    helper->livenessPipe.close();
    if (wasRunning && !helper->waitDraining(HELPER_GRACE)) {
      process.sendSignal(SIGTERM);
      if (!helper->waitDraining(HELPER_GRACE)) process.sendSignal(SIGKILL);
    }
    // Reaped in every case, a killed supervisor too: no zombie stays behind.
    process.wait();
  } catch (const std::system_error&) {
    process.sendSignal(SIGKILL);
  }
  std::lock_guard<std::mutex> lock(stateLock_);
  if (wasRunning) preserveSetupLockOnExit_ = true;
  // The comparison keeps a different helper registered if one has taken the place.
  if (currentProcess_ == helper) currentProcess_.reset();
}

}  // namespace kestrane
