#pragma once

// Child processes of the desktop app (installer helpers, the backend). Each child is
// started with posix_spawn and reached only through its pidfd, taken at once: waits poll
// the pidfd, signals go through it and only that child is reaped, so a reused pid is never
// signalled and children of GLib or WebKit are never collected by mistake.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrane {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held; returns close's result (0 when none was held).
  int reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct PipeEnds {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// pipe2 with O_CLOEXEC on both ends: no other child inherits them. Throws
// std::system_error carrying errno.
PipeEnds makeCloexecPipe();

struct ChildProcessLaunch {
  std::string executable;              // absolute path; also argv[0] unless argv0 is set
  std::vector<std::string> arguments;  // argv[1..]
  std::optional<std::string> argv0;
  // Complete environment as "NAME=value" entries; no value: the app's own.
  std::optional<std::vector<std::string>> environment;
  // Descriptors put onto the child's 0, 1 and 2; -1 gives /dev/null. Every other
  // descriptor is closed in the child.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  std::optional<std::string> workingDirectory;
  // A new session: no controlling terminal, so the tool cannot prompt on one.
  bool newSession = false;
};

// How a child ended: its exit status, or 128 + the signal that ended it.
int decodeWaitStatus(int exitCode, int signalNumber);

class ChildProcess {
 public:
  // Starts the child with every signal at its default action and an empty mask (a shell
  // cannot trap a signal that was ignored at its start, and the app ignores SIGPIPE).
  // Throws std::system_error carrying the spawn's errno.
  explicit ChildProcess(const ChildProcessLaunch& launch);
  // A child still running is killed and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  // True until the child has ended (reaped or not).
  bool isRunning() const;
  // Waits until the child has ended or `limit` passed; true when it has ended.
  bool waitForExit(std::chrono::milliseconds limit) const;
  // Waits for the end and reaps the child (once); returns decodeWaitStatus's value.
  int wait();
  // The status once reaped.
  std::optional<int> exitStatus() const { return status_; }
  // Sends `signal` through the pidfd; false when the child has already gone.
  bool sendSignal(int signal) const;
  // Gives the child up: this object neither kills nor reaps it (another app instance that
  // outlives this one). Returns its pid.
  pid_t detach();

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<int> status_;
  bool detached_ = false;
};

// Reads `fd` to its end (retrying on EINTR). Throws std::system_error on a read error.
std::string readToEnd(int fd);

}  // namespace kestrane
