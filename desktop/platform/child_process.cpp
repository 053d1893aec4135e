/*
 * Starts a child with posix_spawn, then watches, signals and reaps it through a pidfd opened right
 * after the start. The object moves from running to either reaped, when the status is stored, or
 * detached, when the pidfd is closed; the destructor kills and reaps only a child in neither
 * state. Polling for the end does not reap, so the exit status stays available until the reaping
 * wait collects it.
 */
#include "desktop/platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace kestrane {

namespace {

class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// glibc 2.36's <sys/pidfd.h> declares these without C linkage, so call the kernel directly.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signalPidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// The posix_spawn family returns its error number instead of setting errno.
void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

void standardStream(SpawnFileActions& actions, int from, int to) {
  if (from >= 0) {
    check(posix_spawn_file_actions_adddup2(actions.get(), from, to), "posix_spawn dup2");
  } else {
    check(posix_spawn_file_actions_addopen(actions.get(), to, "/dev/null",
                                           to == 0 ? O_RDONLY : O_WRONLY, 0),
          "posix_spawn open");
  }
}

// The result points into the strings of items, which must stay alive and unchanged until the spawn
// has returned. The closing null pointer marks the end of the array for exec.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> result;
  result.reserve(items.size() + 1);
  for (auto& item : items) result.push_back(item.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

int UniqueFd::reset(int fd) {
  int rc = 0;
  // The old number is forgotten even when close fails, because Linux has released the descriptor
  // by then and a second close could hit an unrelated one.
  if (fd_ >= 0) rc = ::close(fd_);
  fd_ = fd;
  return rc;
}

PipeEnds makeCloexecPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A child ended by SIGKILL (9) gives 137; one that exits with 3 gives 3.
int decodeWaitStatus(int exitCode, int signalNumber) {
  return signalNumber > 0 ? 128 + signalNumber : exitCode;
}

ChildProcess::ChildProcess(const ChildProcessLaunch& launch) {
  SpawnFileActions actions;
  standardStream(actions, launch.stdinFd, 0);
  standardStream(actions, launch.stdoutFd, 1);
  standardStream(actions, launch.stderrFd, 2);
  // File actions run in the order they were added, so this must follow the three streams: closing
  // from 3 upward any earlier would close the descriptors they are copied from.
  check(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3), "posix_spawn closefrom");
  if (launch.workingDirectory) {
    check(posix_spawn_file_actions_addchdir_np(actions.get(), launch.workingDirectory->c_str()),
          "posix_spawn chdir");
  }

  SpawnAttributes attributes;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  check(posix_spawnattr_setsigdefault(attributes.get(), &all), "posix_spawn sigdefault");
  check(posix_spawnattr_setsigmask(attributes.get(), &none), "posix_spawn sigmask");
  // The signal set and mask stored above take effect only when these flags are set.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (launch.newSession) flags |= POSIX_SPAWN_SETSID;
  check(posix_spawnattr_setflags(attributes.get(), flags), "posix_spawn flags");

  std::vector<std::string> argv{launch.argv0.value_or(launch.executable)};
  argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argvp = pointers(argv);
  std::vector<std::string> env;
  std::vector<char*> envp;
  if (launch.environment) {
    env = *launch.environment;
    envp = pointers(env);
  }
  int rc = ::posix_spawn(&pid_, launch.executable.c_str(), actions.get(), attributes.get(),
                         argvp.data(), launch.environment ? envp.data() : environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), launch.executable);
  // Nothing else reaps this child, so its pid stays ours until wait() below.
  int fd = openPidfd(pid_);
  // The destructor does not run for an object whose constructor throws, so the child is killed and
  // reaped here. The error is saved first because kill and waitpid may overwrite errno.
  if (fd < 0) {
    int error = errno;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(error, std::generic_category(), "pidfd_open");
  }
  pidfd_.reset(fd);
}

ChildProcess::~ChildProcess() {
  if (status_ || detached_) return;
  // The kill comes before the wait, which would otherwise block for as long as the child chose to
  // run.
  sendSignal(SIGKILL);
  wait();
}

bool ChildProcess::isRunning() const {
  if (status_) return false;
  return !waitForExit(std::chrono::milliseconds(0));
}

bool ChildProcess::waitForExit(std::chrono::milliseconds limit) const {
  if (status_) return true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is worked out again on each pass, so interrupted polls do not lengthen the
    // wait. A limit of zero still polls once, which isRunning relies on.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ended{pidfd_.get(), POLLIN, 0};
    int ready = ::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

int ChildProcess::wait() {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return *status_;
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitid");
  }
  // si_status holds a signal number for a killed or dumped child and an exit code otherwise;
  // si_code tells which.
  bool signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  status_ = decodeWaitStatus(signalled ? 0 : info.si_status, signalled ? info.si_status : 0);
  return *status_;
}

bool ChildProcess::sendSignal(int signal) const {
  if (status_) return false;
  return signalPidfd(pidfd_.get(), signal) == 0;
}

// With the pidfd closed, sendSignal returns false from here on, and the flag stops the destructor
// from killing the child.
pid_t ChildProcess::detach() {
  detached_ = true;
  pidfd_.reset();
  return pid_;
}

// On a pipe the end arrives only when every write end is closed, so a caller holding one must
// close it first.
std::string readToEnd(int fd) {
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) return text;
    text.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace kestrane
