/*
 * Launches child processes with a deadline and, once the guard is installed, refuses to launch
 * any. The refusal has two layers: a process-wide flag that launch_child_process reads first, and
 * a seccomp filter that makes the kernel fail execve and execveat with EPERM. The flag is set
 * after the filter has loaded and is not cleared again. The probe tests both layers separately, so
 * it is meaningful only after installation.
 */
#include "backend/guard/kestrane_runtime_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "backend/common/environment.h"

// POSIX leaves this declaration to the program; the kernel check below hands the variable to
// posix_spawn.
extern char** environ;

namespace kestrane {
namespace {

// Atomic because launches on any thread read it while another may be installing the guard.
std::atomic<bool> guard_installed{false};

// Reported when a launch arrives without any program at all.
constexpr const char* LAUNCH_EVENT_NAME = "subprocess.Popen";

// Gives the short program name for the refusal text: "/usr/bin/git" becomes "git". A trailing
// slash leaves an empty file name, so "/opt/tool/" takes its parent's name, "tool"; a bare "/" is
// returned as it is.
std::string refusal_detail(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return LAUNCH_EVENT_NAME;
  std::filesystem::path program(argv.front());
  std::string name = program.filename().string();
  if (name.empty()) name = program.parent_path().filename().string();
  return name.empty() ? argv.front() : name;
}

// The regular-file test is needed because access with X_OK also succeeds for a directory that may
// be entered.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A program name is looked up on the PATH the child will see, as the shell would.
std::string resolve_program(const std::string& program,
                            const std::map<std::string, std::string>& env) {
  // A name with a slash is a path and is not tested here; if it cannot be run, posix_spawn reports
  // that.
  if (program.find('/') != std::string::npos) return program;
  auto it = env.find("PATH");
  std::string path_list = it != env.end() ? it->second : "/usr/bin:/bin";
  size_t start = 0;
  // The comparison includes the end so that an empty last entry counts. For "/bin:" the second
  // round starts at 5, the length, and the empty entry means the current directory; start then
  // becomes 6 and the loop ends.
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  throw std::system_error(ENOENT, std::generic_category(), "No such file or directory: " + program);
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Owns the spawn attributes, so they are released on every way out, including a throw. The values
// set below take effect only through the flags named in the last call.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    // Own process group, so a time-out can kill the program's own children too; signals
    // the backend ignores (SIGPIPE) are back to their defaults in the child.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    // The signal mask is inherited across a spawn, so an empty one keeps signals blocked in the
    // calling thread from staying blocked in the child.
    posix_spawnattr_setsigmask(&attr_, &mask);
    // Group 0 means a new group numbered like the child itself, which is what lets kill_and_reap
    // address it as -pid.
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Owns both descriptors, with -1 for an end that is not open. Whoever closes an end early must set
// it to -1, or the destructor would close that number again, by then perhaps another file.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

// Follows the shell's convention: an exit with 3 gives 3, and death by SIGKILL (9) gives 128 + 9 =
// 137.
int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Kills the group and the child itself, then waits so that no zombie remains. The wait has no
// deadline, and an interrupted one is repeated.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Everything stays allowed except the two calls that start a program. Each step runs only if the
// one before succeeded, so rc keeps the first error, a negative errno value that is negated for
// the exception.
void install_exec_filter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) throw std::runtime_error("seccomp_init failed");
  int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(execve), 0);
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(execveat), 0);
  // Every thread of the process gets the filter, also ones a library may already run.
  if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
  if (rc == 0) rc = seccomp_load(ctx);
  // Frees only the library's description; a filter already loaded stays in force in the kernel.
  seccomp_release(ctx);
  if (rc != 0) {
    throw std::system_error(-rc, std::generic_category(),
                            "Packaged child-process guard could not install its filter");
  }
}

}  // namespace

ChildProcessRefused::ChildProcessRefused(const std::string& detail)
    : std::system_error(EPERM, std::generic_category()),
      message_(std::string(CHILD_PROCESS_REFUSAL_PREFIX) + detail) {}

bool install_packaged_child_process_guard(const std::filesystem::path& runtime_root) {
  std::error_code ec;
  // A source checkout never gets the guard; symlink_status also sees a dangling ".git".
  if (std::filesystem::exists(std::filesystem::symlink_status(runtime_root / ".git", ec))) {
    return false;
  }
  // A repeated call reports success without stacking a second filter on the first.
  if (guard_installed.load()) return true;
  install_exec_filter();
  // Set last, so a filter that fails to install throws and leaves the flag false.
  guard_installed.store(true);
  return true;
}

bool packaged_child_process_guard_installed() { return guard_installed.load(); }

ChildProcessResult launch_child_process(const ChildProcessRequest& request) {
  // Comes before any check of the request, so under the guard even an empty argv is reported as a
  // refusal.
  if (guard_installed.load()) throw ChildProcessRefused(refusal_detail(request.argv));
  if (request.argv.empty()) {
    throw std::system_error(EINVAL, std::generic_category(), "no program to launch");
  }
  // A given environment replaces the inherited one completely; nothing is merged.
  std::map<std::string, std::string> env =
      request.environment ? *request.environment : process_environment();
  std::string program = resolve_program(request.argv.front(), env);

  // posix_spawn wants arrays of char pointers ending in null. The strings are all stored before
  // pointers to them are taken, since a growing vector could move them, and they must live until
  // the spawn.
  std::vector<std::string> env_items;
  env_items.reserve(env.size());
  for (const auto& [key, value] : env) env_items.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& item : env_items) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = request.argv;
  std::vector<char*> argvp;
  for (auto& arg : args) argvp.push_back(arg.data());
  argvp.push_back(nullptr);

  Pipe out;
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  if (request.capture_stdout) {
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of started programs; the duplicate made
    // as descriptor 1 does not carry the flag and survives.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe");
    }
    out.read_end = fds[0];
    out.write_end = fds[1];
    posix_spawn_file_actions_adddup2(actions.get(), out.write_end, 1);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  }
  if (!request.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), request.working_directory.c_str());
  }
  SpawnAttributes attributes;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argvp.data(),
                         envp.data());
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), program);
  // While the parent holds a write end, the read loop would never see the end of the output.
  if (out.write_end >= 0) {
    ::close(out.write_end);
    out.write_end = -1;
  }

  // One deadline covers reading and waiting: with 1000 ms allowed and output ending after 900,
  // about 100 are left for the exit.
  auto deadline = std::chrono::steady_clock::now() + request.timeout;
  auto remaining_ms = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll takes a negative timeout as waiting for ever.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  };
  ChildProcessResult result;
  while (out.read_end >= 0) {
    pollfd pfd{out.read_end, POLLIN, 0};
    int ready = ::poll(&pfd, 1, remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      kill_and_reap(pid);
      throw ChildProcessTimeout("child process timed out: " + request.argv.front());
    }
    char chunk[4096];
    ssize_t n = ::read(out.read_end, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every writer has closed the pipe. The child may still be running, so its
    // exit is awaited separately below.
    if (n <= 0) break;
    result.stdout_text.append(chunk, static_cast<size_t>(n));
  }
  // Polls every 5 ms instead of blocking, so the deadline still applies. The exit is asked for
  // before the time is checked, so a child that has already ended is reported even with no time
  // left.
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exit_status = decode_wait_status(status);
      return result;
    }
    if (done < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    if (remaining_ms() == 0) {
      kill_and_reap(pid);
      throw ChildProcessTimeout("child process timed out: " + request.argv.front());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

// Beneath the launch function: the kernel itself must refuse to run the program.
bool kernel_refuses(const std::string& program) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--version"), nullptr};
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  SpawnAttributes attributes;
  // Calls posix_spawn directly, because launch_child_process would stop at the flag and the filter
  // would go untested.
  int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ);
  if (rc == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  // Only EPERM counts as the guard's refusal. The filter acts before the path is looked up, so a
  // program that is not installed also gives EPERM under it, and ENOENT without it.
  return rc == EPERM;
}

}  // namespace

// True only if every attempt is refused by the launch function and then by the kernel. The
// attempts cover a full path, a bare name with its own PATH, and a second program.
bool probe_packaged_child_process_guard() {
  struct Attempt {
    ChildProcessRequest request;
    std::string kernel_program;
  };
  auto request_for = [](std::vector<std::string> argv) {
    ChildProcessRequest request;
    request.argv = std::move(argv);
    return request;
  };
  std::vector<Attempt> attempts;
  attempts.push_back({request_for({"/usr/bin/git", "--version"}), "/usr/bin/git"});
  ChildProcessRequest by_name = request_for({"git", "--version"});
  by_name.environment =
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
  attempts.push_back({by_name, "/usr/bin/git"});
  attempts.push_back({request_for({"/usr/bin/perl", "--version"}), "/usr/bin/perl"});
  for (const Attempt& attempt : attempts) {
    // ChildProcessRefused derives from std::system_error, so its handler must come first;
    // otherwise the expected refusal would count as a failure. Any other error means the launch
    // got past the flag.
    try {
      launch_child_process(attempt.request);
      return false;  // it ran
    } catch (const ChildProcessRefused&) {
    } catch (const std::system_error&) {
      return false;
    } catch (const ChildProcessTimeout&) {
      return false;
    }
    if (!kernel_refuses(attempt.kernel_program)) return false;
  }
  return true;
}

}  // namespace kestrane
