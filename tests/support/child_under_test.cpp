/*
 * Runs a program as a child process with its standard streams on pipes, so that a test can feed
 * it, watch its output and collect its exit code. Two reader threads append output to shared
 * captures and wake whoever waits for a text. Waiting for the exit uses a descriptor tied to the
 * process. The status is collected once and kept, and the destructor kills a child whose end has
 * not been seen.
 */
#include "tests/support/child_under_test.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <stdexcept>

#include "tests/support/patience.h"

namespace kestrane::testing {

// Shared between a reader thread and the waiting test; the mutex guards both text and ended.
struct ChildUnderTest::Capture {
  std::mutex mutex;
  std::condition_variable grew;  // more text, or the end of the stream
  std::string text;
  bool ended = false;
};

namespace {

// Reads until end of file or an error, retrying when a signal interrupts. Setting ended at the
// close wakes waiters whose text can no longer come.
void read_all(int fd, std::shared_ptr<ChildUnderTest::Capture> capture) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard<std::mutex> lock(capture->mutex);
      capture->text.append(chunk, static_cast<size_t>(n));
    }
    capture->grew.notify_all();
  }
  ::close(fd);
  {
    std::lock_guard<std::mutex> lock(capture->mutex);
    capture->ended = true;
  }
  capture->grew.notify_all();
}

}  // namespace

// This is the child's whole environment unless the caller adds to it; nothing is inherited from
// the test program.
std::map<std::string, std::string> base_environment() {
  return {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}, {"LANG", "C.UTF-8"}};
}

ChildUnderTest::ChildUnderTest(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& environment)
    : out_(std::make_shared<Capture>()), err_(std::make_shared<Capture>()) {
  int in[2], out[2], err[2];
  // The close-on-exec flag keeps the child from inheriting the original pipe ends; the copies made
  // by dup2 do not carry it. If the child held the write end of its own stdin, it would never see
  // end of file there.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_storage{program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_storage is complete, since growing it could move the
  // strings. The environment below follows the same order.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (const auto& [k, v] : environment) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The child's ends are then closed in the parent too, or the readers would wait for an end of
  // file that never comes.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  stdin_fd_ = in[1];
  // Readable once the child has ended, so waiting for it needs no polling.
  pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  out_reader_ = std::thread(read_all, out[0], out_);
  err_reader_ = std::thread(read_all, err[0], err_);
}

// The child must be dead before the joins, because the readers stop only when its output closes. A
// child already waited for is not signalled, as its pid may belong to another process by then.
ChildUnderTest::~ChildUnderTest() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(PATIENCE);
  }
  close_stdin();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (pid_fd_ >= 0) ::close(pid_fd_);
}

// A broken pipe is ignored for the whole test program, so writing to an ended child returns false.
// A partial write returns false as well.
bool ChildUnderTest::write_stdin(const std::string& bytes) {
  if (stdin_fd_ < 0) return false;
  ::signal(SIGPIPE, SIG_IGN);
  return ::write(stdin_fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void ChildUnderTest::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<int> ChildUnderTest::wait_exit(std::chrono::milliseconds timeout) {
  // A process can be collected by waitpid only once, so later calls answer from the stored status.
  if (status_) return status_;
  if (pid_fd_ < 0) throw std::runtime_error("pidfd_open failed");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ended{pid_fd_, POLLIN, 0};
    // Held at 0 or above because poll takes a negative time as no limit: with -3 ms left it checks
    // once and returns.
    int ready = ::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done != pid_) throw std::runtime_error("waitpid failed");
    // An exit code of 3 stays 3, while death by signal 9 gives 137, as in a shell.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The child is gone: its output ends once the readers reach end of file.
    if (out_reader_.joinable()) out_reader_.join();
    // After both joins the captured text is complete, so a test can read it without a further
    // wait.
    if (err_reader_.joinable()) err_reader_.join();
    return status_;
  }
}

namespace {
// Searches all output since the start, so text printed before the call counts. The wait also stops
// at the end of the stream, and the second search then tells whether the text was there.
bool wait_for_text(ChildUnderTest::Capture& capture, const std::string& text,
                   std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(capture.mutex);
  return capture.grew.wait_for(lock, timeout, [&] {
    return capture.text.find(text) != std::string::npos || capture.ended;
  }) && capture.text.find(text) != std::string::npos;
}
}  // namespace

bool ChildUnderTest::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for_text(*out_, text, timeout);
}

bool ChildUnderTest::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for_text(*err_, text, timeout);
}

void ChildUnderTest::send_signal(int signal) { ::kill(pid_, signal); }

// Returns a copy made under the lock, since the reader may still be appending.
std::string ChildUnderTest::stdout_text() {
  std::lock_guard<std::mutex> lock(out_->mutex);
  return out_->text;
}

std::string ChildUnderTest::stderr_text() {
  std::lock_guard<std::mutex> lock(err_->mutex);
  return err_->text;
}

}  // namespace kestrane::testing
