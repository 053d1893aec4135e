#include "desktop/installer/helper_supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;

// One supervised tool run with the app's ends of its pipes.
class Supervised {
 public:
  Supervised(const testing::TempDir& dir, const std::string& toolScript) {
    lock_.reset(::open((dir / "setup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    PipeEnds liveness = makeCloexecPipe();
    PipeEnds output = makeCloexecPipe();
    child_ = std::make_unique<ChildProcess>(
        supervisedHelperLaunch("/bin/sh", {"-c", toolScript}, std::nullopt, liveness.readEnd.get(),
                               lock_.get(), output.writeEnd.get()));
    liveness_ = std::move(liveness.writeEnd);
    output_ = std::move(output.readEnd);
  }

  // Reads the output until it holds `text` (false when it ends first or PATIENCE passes).
  bool waitForOutput(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
    while (output.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{output_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      char chunk[4096];
      ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
      if (n <= 0) return false;
      output.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  // The pid the tool printed as "pid=<n>".
  pid_t toolPid() const {
    size_t at = output.find("pid=");
    return at == std::string::npos ? -1 : std::stoi(output.substr(at + 4));
  }
  // The supervisor's status once it has ended; a supervisor still running after PATIENCE is
  // a failure, and it and the tool are killed so that nothing waits on them.
  int finish() {
    if (!child_->waitForExit(testing::PATIENCE)) {
      ADD_FAILURE() << "the supervisor did not end";
      child_->sendSignal(SIGKILL);
      if (toolPid() > 0) ::kill(toolPid(), SIGKILL);
      return child_->wait();
    }
    int status = child_->wait();
    output += readToEnd(output_.get());
    return status;
  }

  UniqueFd lock_;
  UniqueFd liveness_;
  UniqueFd output_;
  std::unique_ptr<ChildProcess> child_;
  std::string output;
};

bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The command lines of the processes in session `session` (the supervisor's own).
std::vector<std::string> processesInSession(pid_t session) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readText(entry.path() / "stat");
    // pid (comm) state ppid pgrp session ...: comm may hold blanks, so read after its ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0, group = 0, id = 0;
    if (fields >> state >> parent >> group >> id && id == session) {
      std::string command = readText(entry.path() / "cmdline");
      std::replace(command.begin(), command.end(), '\0', ' ');
      found.push_back(name + " " + state + " " + command);
    }
  }
  return found;
}

TEST(HelperSupervisor, TheToolsStatusOutputAndStandardInput) {
  testing::TempDir dir;
  Supervised run(dir, "echo out; echo err >&2; readlink /proc/self/fd/0; exit 5");
  EXPECT_EQ(run.finish(), 5);
  EXPECT_EQ(run.output, "out\nerr\n" + (dir / "setup.lock").string() + "\n");
}

// Every way the liveness pipe can end stops the tool and ends the supervisor with 143.
TEST(HelperSupervisor, LivenessPipeEndsTheTool) {
  struct Case {
    const char* name;
    const char* tool;
    bool writeLine;
  };
  const Case cases[] = {
      {"pipe closed", "echo pid=$$; exec sleep 600", false},
      {"a line on the pipe", "echo pid=$$; exec sleep 600", true},
      {"a tool that ignores TERM", "trap '' TERM; echo pid=$$; exec sleep 600", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Supervised run(dir, c.tool);
    ASSERT_TRUE(run.waitForOutput("\n"));
    pid_t tool = run.toolPid();
    if (c.writeLine) {
      ASSERT_EQ(::write(run.liveness_.get(), "go\n", 3), 3);
    } else {
      run.liveness_.reset();
    }
    const pid_t session = run.child_->pid();
    EXPECT_EQ(run.finish(), HELPER_SHUTDOWN_STATUS);
    EXPECT_TRUE(gone(tool));
    // Nothing the supervisor started, its timer's sleep included, outlives it.
    EXPECT_EQ(processesInSession(session), std::vector<std::string>{});
  }
}

// The lock travels with the tool: while it lives (even past its supervisor) nobody else
// can take it.
TEST(HelperSupervisor, TheToolHoldsTheSetupLock) {
  testing::TempDir dir;
  Supervised run(dir, "echo pid=$$; exec sleep 600");
  ASSERT_EQ(::flock(run.lock_.get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(run.waitForOutput("\n"));
  run.lock_.reset();
  UniqueFd other(::open((dir / "setup.lock").c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  run.liveness_.reset();
  EXPECT_EQ(run.finish(), HELPER_SHUTDOWN_STATUS);
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

}  // namespace
}  // namespace kestrane
