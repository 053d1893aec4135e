/*
 * Runs small shell scripts through ChildProcess and checks what comes back: status, output, signal
 * state, environment, session, descriptors and launch errors. Tests that only need a finished run
 * go through runShell, which launches, drains both pipes and then waits. The tests about a live
 * child and a failed launch build ChildProcess directly, since they need the object itself or its
 * exception.
 */
#include "desktop/platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

struct ShellRun {
  int status;
  std::string out;
  std::string err;
};

// Overwrites the executable, the arguments and both output descriptors of `launch`; whatever else
// the caller set, such as environment or directory, is passed on.
ShellRun runShell(const std::string& script, ChildProcessLaunch launch = {}) {
  PipeEnds out = makeCloexecPipe();
  PipeEnds err = makeCloexecPipe();
  launch.executable = "/bin/sh";
  launch.arguments = {"-c", script};
  launch.stdoutFd = out.writeEnd.get();
  launch.stderrFd = err.writeEnd.get();
  ChildProcess child(launch);
  // The write ends held here must go before reading: while one stays open, readToEnd would never
  // see the end of the pipe.
  out.writeEnd.reset();
  err.writeEnd.reset();
  // Small outputs only: both fit the pipes, so reading one after the other cannot stall.
  ShellRun run{0, readToEnd(out.readEnd.get()), readToEnd(err.readEnd.get())};
  run.status = child.wait();
  return run;
}

TEST(ChildProcess, ExitStatusOutputAndSignalEnds) {
  ShellRun plain = runShell("echo out; echo err >&2; exit 3");
  EXPECT_EQ(plain.status, 3);
  EXPECT_EQ(plain.out, "out\n");
  EXPECT_EQ(plain.err, "err\n");
  // The shell kills itself, so there is no exit code; the status is 128 plus the signal number,
  // 143 for SIGTERM.
  EXPECT_EQ(runShell("kill -TERM $$").status, 128 + SIGTERM);
}

TEST(ChildProcess, SignalsTheAppIgnoresAreDefaultInTheChild) {
  struct sigaction old {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // An ignored signal and a blocked one both survive exec, so the child gets defaults only if the
  // launch resets them.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  // dash cannot trap a signal that was ignored when it started; here both act at once.
  int pipeDeath = runShell("kill -PIPE $$; exit 0").status;
  // If the signal were still blocked, the shell would carry on to `exit 0` and the status would be
  // 0.
  int usrDeath = runShell("kill -USR1 $$; exit 0").status;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(pipeDeath, 128 + SIGPIPE);
  EXPECT_EQ(usrDeath, 128 + SIGUSR1);
}

TEST(ChildProcess, EnvironmentDirectorySessionAndDescriptors) {
  testing::TempDir dir;
  int inherited = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A number below 3 would be a standard stream, which the child has open anyway, so the leak
  // check would prove nothing.
  ASSERT_GE(inherited, 3);
  ChildProcessLaunch launch;
  launch.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  launch.workingDirectory = dir.path().string();
  launch.newSession = true;
  // The last test decides the script's exit status: if the shell does not lead its session, the
  // status is 1 and "leader" is absent.
  std::string script = "env | sort; pwd; [ -e /proc/$$/fd/" + std::to_string(inherited) +
                       " ] && echo leaked;"
                       " [ \"$(ps -o sid= -p $$ | tr -d ' ')\" = $$ ] && echo leader";
  ShellRun run = runShell(script, launch);
  ::close(inherited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("ONLY=this\n"), std::string::npos) << run.out;
  // The given environment replaces the test's own instead of adding to it.
  EXPECT_EQ(run.out.find("HOME="), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(dir.path().string() + "\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("leaked"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("leader\n"), std::string::npos) << run.out;
}

TEST(ChildProcess, WaitsOnTheChildAndReapsItWhenDropped) {
  PipeEnds input = makeCloexecPipe();
  ChildProcessLaunch launch;
  launch.executable = "/bin/sh";
  launch.arguments = {"-c", "read line; exit 7"};
  launch.stdinFd = input.readEnd.get();
  auto child = std::make_unique<ChildProcess>(launch);
  EXPECT_TRUE(child->isRunning());
  // The shell is blocked in `read` because the write end is still open here, so the wait has to
  // time out.
  EXPECT_FALSE(child->waitForExit(std::chrono::milliseconds(20)));
  pid_t pid = child->pid();
  child.reset();  // killed and reaped: no zombie keeps the pid
  // Signal 0 only asks whether the pid exists. An unreaped zombie would still count and make this
  // return 0.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  child = std::make_unique<ChildProcess>(launch);
  // Closing the last write end gives `read` its end of file, and the shell moves on to `exit 7`.
  input.writeEnd.reset();
  EXPECT_TRUE(child->waitForExit(testing::PATIENCE));
  // waitForExit has already seen the end, yet the status can still be fetched afterwards.
  EXPECT_EQ(child->wait(), 7);
  EXPECT_FALSE(child->sendSignal(SIGTERM));  // reaped: no signal can reach another process
}

TEST(ChildProcess, ALaunchFailureCarriesErrno) {
  ChildProcessLaunch launch;
  launch.executable = "/nonexistent/tool";
  try {
    ChildProcess child(launch);
    FAIL() << "launched";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

}  // namespace
}  // namespace kestrane
