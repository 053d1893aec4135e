// Start-up paths that need the process itself: each case runs in a forked child, so the
// exec filter or the stdin plumbing never touches the test runner.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "backend/guard/kestrane_runtime_guard.h"
#include "backend/server/app_state.h"
#include "backend/server/http_server.h"
#include "backend/server/server_main.h"
#include "backend/server/server_settings.h"
#include "tests/support/http_test_client.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

// Runs `body` in a child; returns its exit status and what it wrote to the report pipe.
std::pair<int, std::string> in_child(const std::function<int(int report_fd)>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int status = 99;
    try {
      status = body(fds[1]);
    } catch (...) {
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  std::string report;
  char chunk[256];
  ssize_t n;
  while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
    report.append(chunk, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), report};
}

void say(int fd, const std::string& text) {
  [[maybe_unused]] ssize_t ignored = ::write(fd, text.data(), text.size());
}

TEST(PackagedGuard, RefusesLaunchesButNotFilesSocketsOrSqlite) {
  testing::TempDir root;
  auto [status, report] = in_child([&](int out) {
    if (!install_packaged_child_process_guard(root.path())) return 3;
    if (!install_packaged_child_process_guard(root.path())) return 4;  // second call: same guard
    try {
      ChildProcessRequest request;
      request.argv = {"/usr/bin/git", "--version"};
      launch_child_process(request);
      say(out, "ran");
    } catch (const ChildProcessRefused& refused) {
      say(out, refused.what());
    }
    say(out, "|");
    try {
      launch_child_process(ChildProcessRequest{});
    } catch (const ChildProcessRefused& refused) {
      say(out, refused.what());
    }
    // Beneath the launch function the kernel refuses too.
    if (::execl("/bin/true", "true", nullptr) == -1 && errno == EPERM) say(out, "|exec EPERM");
    std::ofstream(root.path() / "file.txt") << "still writable";
    if (std::filesystem::file_size(root.path() / "file.txt") > 0) say(out, "|file");
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock >= 0) say(out, "|socket");
    sqlite3* db = nullptr;
    if (sqlite3_open((root.path() / "x.sqlite").c_str(), &db) == SQLITE_OK &&
        sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr,
                     nullptr) == SQLITE_OK) {
      say(out, "|sqlite");
    }
    sqlite3_close(db);
    return probe_packaged_child_process_guard() ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(report,
            "Packaged Kestrane backend cannot launch child process: git|"
            "Packaged Kestrane backend cannot launch child process: subprocess.Popen|exec "
            "EPERM|file|socket|sqlite");
}

TEST(PackagedGuard, SourceCheckoutGetsNoGuard) {
  testing::TempDir root;
  std::filesystem::create_directory(root.path() / ".git");
  auto [status, report] = in_child([&](int) {
    if (install_packaged_child_process_guard(root.path())) return 3;
    ChildProcessRequest request;
    request.argv = {"/bin/true"};
    return launch_child_process(request).exit_status;
  });
  EXPECT_EQ(status, 0);
}

// Desktop-parent start-up in a child whose stdin is a pipe the test controls. A closed pipe
// starts the watcher's shutdown at once, and start-up reaches the observation point only
// after it; the watcher's grace is the test's patience, so a slow start never ends the
// child before it reports.
class DesktopStartup : public ::testing::Test {
 protected:
  std::pair<int, std::string> run(bool close_after_frame) {
    std::filesystem::create_directory(root_.path() / ".git");  // no guard in the child
    std::filesystem::create_directories(root_.path() / "web");
    std::ofstream(root_.path() / "web" / "index.html") << "page";
    std::filesystem::create_directories(root_.path() / "model");
    int in[2];
    EXPECT_EQ(::pipe(in), 0);
    std::string frame = std::string(64, 'd') + "\n";
    EXPECT_EQ(::write(in[1], frame.data(), frame.size()), 65);
    if (close_after_frame) ::close(in[1]);
    uint16_t port = testing::free_local_port();
    auto result = in_child([&](int out) {
      ::dup2(in[0], 0);
      ::close(in[0]);
      if (!close_after_frame) ::close(in[1]);
      ProcessSettings settings;
      settings.root = root_.path();
      settings.static_dir = root_.path() / "web";
      settings.server_code_metadata = Json::object();
      settings.desktop_parent_liveness_grace_seconds =
          std::chrono::duration<double>(testing::PATIENCE).count();
      install_process_settings(settings);
      ::setenv("WARM_MODEL", "1", 1);
      ::setenv("OPEN_BROWSER", "0", 1);
      // Handled from here on, so the interrupt below is waiting when the server starts
      // serving and stops it at once.
      HttpServer::install_interrupt_handler();
      ServerRunOptions options;
      options.on_state_ready = [out](AppState& state) {
        say(out, state.engine->has_startup_event("warmup_enqueued") ? "warmup" : "no-warmup");
        ::raise(SIGINT);
      };
      return run_server(
          {"--host", "127.0.0.1", "--port", std::to_string(port), "--model",
           (root_.path() / "model").string(), "--desktop-token-stdin", "--desktop-parent-stdin"},
          options);
    });
    ::close(in[0]);
    if (!close_after_frame) ::close(in[1]);
    return result;
  }
  testing::TempDir root_;
};

TEST_F(DesktopStartup, PipeClosedRightAfterTheFrameQueuesNoWarmup) {
  auto [status, report] = run(true);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(report, "no-warmup");
}

TEST_F(DesktopStartup, LiveParentGetsTheWarmup) {
  auto [status, report] = run(false);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(report, "warmup");
}

}  // namespace
}  // namespace kestrane
