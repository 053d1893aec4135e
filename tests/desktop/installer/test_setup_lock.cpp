#include "desktop/installer/setup_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "desktop/installer/helper_supervisor.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_state.h"
#include "tests/support/child_under_test.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

KSInstallerError::Kind lockFailure(const fs::path& support, std::string* message = nullptr) {
  try {
    acquireSetupLock(support);
  } catch (const KSInstallerError& error) {
    if (message) *message = error.description();
    return error.kind();
  }
  ADD_FAILURE() << "the lock was taken";
  return KSInstallerError::Kind::cancelled;
}

std::shared_ptr<KSInstallerHelperProcess> shellHelper(int lock, const std::string& script) {
  PipeEnds liveness = makeLivenessPipe();
  PipeEnds output = makeCloexecPipe();
  ChildProcessLaunch launch = supervisedHelperLaunch(
      "/bin/sh", {"-c", script}, std::nullopt, liveness.readEnd.get(), lock, output.writeEnd.get());
  return std::make_shared<KSInstallerHelperProcess>(std::move(launch), std::move(liveness),
                                                    std::move(output));
}

// Reads the helper's output until it holds a line.
std::string firstLine(KSInstallerHelperProcess& helper) {
  while (helper.output.find('\n') == std::string::npos) {
    pollfd readable{helper.outputRead.get(), POLLIN, 0};
    if (::poll(&readable, 1, 10000) <= 0 || !helper.drainOutput()) break;
  }
  return helper.output.substr(0, helper.output.find('\n'));
}

TEST(SetupLock, OneRunAtATimeAcrossThreadsAndProcesses) {
  testing::TempDir support;
  UniqueFd held = acquireSetupLock(support.path());
  KSInstallerError::Kind fromThread{};
  std::thread([&] { fromThread = lockFailure(support.path()); }).join();
  EXPECT_EQ(fromThread, KSInstallerError::Kind::setupInProgress);
  releaseSetupLock(std::move(held), false);

  std::string lockFile = (support / "Downloads" / "setup.lock").string();
  testing::ChildUnderTest other("/usr/bin/flock", {"-n", lockFile, "-c", "echo held; read x || :"},
                                testing::base_environment());
  ASSERT_TRUE(other.wait_for_stdout("held", testing::PATIENCE));
  std::string message;
  EXPECT_EQ(lockFailure(support.path(), &message), KSInstallerError::Kind::setupInProgress);
  EXPECT_EQ(message, "Another Kestrane setup is already using the shared application data folder.");
  other.close_stdin();
  ASSERT_EQ(other.wait_exit(testing::PATIENCE), 0);
  UniqueFd again = acquireSetupLock(support.path());
  EXPECT_TRUE(again.valid());
}

TEST(SetupLock, UnsafeDownloadsFolderAndLockFileMode) {
  testing::TempDir support;
  fs::create_directory(support / "real");
  fs::create_directory_symlink(support / "real", support / "Downloads");
  std::string message;
  EXPECT_EQ(lockFailure(support.path(), &message), KSInstallerError::Kind::fileSystem);
  EXPECT_EQ(message, "The Kestrane Downloads folder is not a safe local directory.");

  testing::TempDir plainFile;
  std::ofstream(plainFile / "Downloads") << "x";
  EXPECT_EQ(lockFailure(plainFile.path(), &message), KSInstallerError::Kind::fileSystem);
  EXPECT_EQ(message.rfind("Could not prepare the setup lock: ", 0), 0u) << message;

  testing::TempDir existing;
  fs::create_directory(existing / "Downloads");
  fs::path lockFile = existing / "Downloads" / "setup.lock";
  std::ofstream(lockFile).close();
  ::chmod(lockFile.c_str(), 0644);
  UniqueFd lock = acquireSetupLock(existing.path());
  struct stat info {};
  ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(SetupLock, ClearInterruptedSetup) {
  testing::TempDir support;
  clearInterruptedSetup(support.path());  // nothing there
  fs::path staging = support / "Models" / ".staging";
  fs::create_directories(staging / "A" / "payload");
  std::ofstream(staging / "A" / "payload" / "model.gguf") << "weights";
  clearInterruptedSetup(support.path());
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
  fs::create_symlink(support / "nowhere", staging);
  clearInterruptedSetup(support.path());
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
}

// A helper cut short keeps the lock with its tool (and whatever the tool left running):
// a new run is refused until the last holder has gone.
TEST(SetupLock, AHelperStillRunningKeepsTheLock) {
  testing::TempDir support;
  InstallerState state;
  UniqueFd lock = acquireSetupLock(support.path());
  // The tool leaves a grandchild holding the lock on its standard input.
  auto helper = shellHelper(lock.get(),
                            "exec 3<&0; ( exec /bin/sleep 600 <&3 3<&- ) & echo $!; exec 3<&-;"
                            " exec /bin/sleep 600");
  state.startHelper(helper);
  pid_t lingering = std::stoi(firstLine(*helper));
  state.finishHelper(helper);
  EXPECT_EQ(helper->process->exitStatus(), HELPER_SHUTDOWN_STATUS);
  EXPECT_TRUE(state.preserveSetupLockOnExit());
  releaseSetupLock(std::move(lock), state.preserveSetupLockOnExit());
  EXPECT_EQ(lockFailure(support.path()), KSInstallerError::Kind::setupInProgress);

  UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, lingering, 0)));
  ASSERT_TRUE(watch.valid());
  ::syscall(SYS_pidfd_send_signal, watch.get(), SIGKILL, nullptr, 0);
  pollfd ended{watch.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 10000), 1);
  UniqueFd again = acquireSetupLock(support.path());
  EXPECT_TRUE(again.valid());
}

TEST(InstallerState, CancelReachesTheHelperOrPreventsIt) {
  testing::TempDir support;
  UniqueFd lock = acquireSetupLock(support.path());
  {
    InstallerState state;
    auto helper = shellHelper(lock.get(), "echo started; exec /bin/sleep 600");
    state.startHelper(helper);
    EXPECT_EQ(firstLine(*helper), "started");
    state.cancel();  // closes the liveness pipe: the supervisor ends on its own
    EXPECT_TRUE(helper->process->waitForExit(testing::PATIENCE));
    EXPECT_THROW(state.checkpoint(), KSInstallerError);
    state.finishHelper(helper);
    EXPECT_EQ(helper->process->exitStatus(), HELPER_SHUTDOWN_STATUS);
    EXPECT_FALSE(state.preserveSetupLockOnExit());
  }
  {
    InstallerState state;
    state.cancel();
    auto helper = shellHelper(lock.get(), "echo started");
    try {
      state.startHelper(helper);
      FAIL() << "started";
    } catch (const KSInstallerError& error) {
      EXPECT_EQ(error.kind(), KSInstallerError::Kind::cancelled);
    }
    EXPECT_EQ(helper->process, nullptr);
    EXPECT_EQ(helper->livenessPipe.get(), -1);
  }
  {
    InstallerState state;
    state.beginActivation();
    state.cancel();
    EXPECT_FALSE(state.isCancelled());
    EXPECT_NO_THROW(state.checkpoint());
  }
  {
    InstallerState state;
    state.cancel();
    EXPECT_THROW(state.beginActivation(), KSInstallerError);
  }
}

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Many helper runs, each finished normally, cut short or cancelled by another thread,
// leave no descriptor open and no child behind.
TEST(InstallerState, HelperRunsLeakNothing) {
  testing::TempDir support;
  UniqueFd lock = acquireSetupLock(support.path());
  int before = openDescriptors();
  for (int run = 0; run < 50; ++run) {
    InstallerState state;
    auto helper = shellHelper(lock.get(), run % 2 ? "echo done" : "echo started; exec sleep 600");
    std::thread canceller;
    try {
      state.startHelper(helper);
      if (run % 5 == 0) canceller = std::thread([&] { state.cancel(); });
      firstLine(*helper);
      state.finishHelper(helper);
    } catch (const KSInstallerError&) {
    }
    if (canceller.joinable()) canceller.join();
  }
  EXPECT_EQ(openDescriptors(), before);
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kestrane
