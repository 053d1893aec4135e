#pragma once

// The shared state of one setup attempt: its settings, the cancel request and the one helper
// process (curl or unzip under the supervisor) that may be running. `cancel` comes from
// another thread than the install run; everything both touch is under one lock, and a
// helper is launched under that lock, so a cancel either prevents the start or finds the
// helper and closes its liveness pipe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/platform/child_process.h"

namespace kestrane {

// Points at which the activation fault hook can stop activation, in order.
enum class KSActivationFaultPoint {
  beforeReplacement,
  afterReplacement,
  afterReceiptCommit,
  beforeFinalValidation,
};

// The installer's test seams; the default value is what the app runs with.
struct InstallerOptions {
  // Appended after curl's fixed options on every download.
  std::vector<std::string> curlAdditionalArguments;
  // Pause between download attempts.
  std::chrono::milliseconds downloadRetryDelay{2000};
  // Called at each activation fault point; an exception it throws stops the install there.
  std::function<void(KSActivationFaultPoint)> activationFault;
  // Free bytes of the support folder's volume, in place of the file system's figure.
  std::function<std::int64_t(const std::filesystem::path&)> availableDiskBytesProvider;
  // Physical memory in bytes, in place of sysinfo's figure.
  std::function<std::int64_t()> physicalMemoryBytesProvider;
  // Whether the computer can run the local model, in place of the build's answer.
  std::function<bool()> computeDeviceProvider;
  // Running GNU C library version, in place of gnu_get_libc_version().
  std::function<std::string()> systemVersionProvider;
};

// The write end of a helper's liveness pipe, closed at most once from either thread.
class LivenessPipe {
 public:
  explicit LivenessPipe(UniqueFd writeEnd) : fd_(writeEnd.release()) {}
  ~LivenessPipe() { close(); }
  LivenessPipe(const LivenessPipe&) = delete;
  LivenessPipe& operator=(const LivenessPipe&) = delete;
  int get() const { return fd_.load(); }
  void close();

 private:
  std::atomic<int> fd_;
};

// The liveness pipe: close-on-exec on both ends, so no other child inherits the write end
// and a write after the reader has gone fails with EPIPE (SIGPIPE is ignored by the app).
// Throws std::system_error.
PipeEnds makeLivenessPipe();

// One supervised tool run: its description before the start, then the running supervisor.
struct KSInstallerHelperProcess {
  // `launch` comes from supervisedHelperLaunch; the pipes' other ends are the helper's.
  KSInstallerHelperProcess(ChildProcessLaunch launch, PipeEnds liveness, PipeEnds output);

  ChildProcessLaunch launch;
  std::unique_ptr<ChildProcess> process;
  UniqueFd livenessRead;  // closed once the child holds it
  LivenessPipe livenessPipe;
  UniqueFd outputRead;
  UniqueFd outputWrite;  // closed once the child holds it
  std::string output;    // what has been read from outputRead so far

  // Reads what the output pipe holds now without blocking; false at its end.
  bool drainOutput();
  // Waits until the helper has ended or `limit` passed, reading its output meanwhile (a
  // tool that writes more than the pipe holds never stalls). True when it has ended.
  bool waitDraining(std::chrono::milliseconds limit);
};

class InstallerState {
 public:
  explicit InstallerState(InstallerOptions options = {}) : options_(std::move(options)) {}
  const InstallerOptions& options() const { return options_; }

  // Before activation has started: marks the attempt cancelled. In every case closes the
  // running helper's liveness pipe, so its supervisor stops the tool.
  void cancel();
  // Throws KSInstallerError::cancelled once a cancel was requested.
  void checkpoint() const;
  bool isCancelled() const;
  // Waits `pause` unless a cancel request comes first; true when cancelled.
  bool pauseUnlessCancelled(std::chrono::milliseconds pause) const;
  // Throws cancelled when a cancel came first; otherwise from now on cancel has no effect.
  void beginActivation();
  bool activationStarted() const;
  void clearPreserveSetupLockOnExit();
  bool preserveSetupLockOnExit() const;

  // Makes `helper` the current process and launches it under the lock. Refused with
  // KSInstallerError::cancelled (nothing launched) after a cancel; a launch failure
  // (std::system_error) clears the current process. Both close the liveness pipe.
  void startHelper(const std::shared_ptr<KSInstallerHelperProcess>& helper);
  // Ends a started helper whatever its state: closes its liveness pipe, gives it 1.5 s,
  // then SIGTERM and 1.5 s more, then SIGKILL, and reaps it. A helper that was still running
  // leaves the setup lock held by its tool (preserveSetupLockOnExit). Never throws.
  void finishHelper(const std::shared_ptr<KSInstallerHelperProcess>& helper);

 private:
  InstallerOptions options_;
  mutable std::mutex stateLock_;
  mutable std::condition_variable cancelRequested_;
  bool cancelled_ = false;
  bool activationStarted_ = false;
  bool preserveSetupLockOnExit_ = false;
  std::shared_ptr<KSInstallerHelperProcess> currentProcess_;
};

}  // namespace kestrane
