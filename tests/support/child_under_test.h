#pragma once
// A program started by a test with pipes on its standard streams: write to its stdin,
// watch its stdout and stderr as they grow, wait for its exit status with a time-out
// (every wait is woken by the event it waits for, not by polling).
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrane::testing {

class ChildUnderTest {
 public:
  // `environment` replaces the environment entirely.
  ChildUnderTest(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& environment);
  ~ChildUnderTest();  // kills the child if it still runs
  ChildUnderTest(const ChildUnderTest&) = delete;
  ChildUnderTest& operator=(const ChildUnderTest&) = delete;

  pid_t pid() const { return pid_; }
  bool write_stdin(const std::string& bytes);
  void close_stdin();

  // Exit status (128 + signal for a signal death), nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // True once stdout contains `text`; false when the time-out passes or stdout ends first.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout);
  // The same for stderr.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout);
  void send_signal(int signal);

  std::string stdout_text();
  std::string stderr_text();

  // One output stream as read so far, shared with its reader thread.
  struct Capture;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int pid_fd_ = -1;
  std::optional<int> status_;
  std::shared_ptr<Capture> out_;
  std::shared_ptr<Capture> err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// A minimal environment with PATH and HOME.
std::map<std::string, std::string> base_environment();

}  // namespace kestrane::testing
