#pragma once
// The one door through which the backend starts other programs. In the packaged layout
// (no ".git" entry in the runtime root) the door is shut: every launch is refused with a
// permission error, and a seccomp filter makes execve/execveat fail with EPERM so that no
// library can start a program behind our back either.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrane {

inline constexpr std::string_view PACKAGED_CHILD_PROCESS_GUARD_PROBE_OK =
    "KESTRANE_CHILD_PROCESS_GUARD_OK";
inline constexpr std::string_view CHILD_PROCESS_REFUSAL_PREFIX =
    "Packaged Kestrane backend cannot launch child process: ";

// Raised for a refused launch; code() is EPERM and what() is exactly the refusal text.
class ChildProcessRefused : public std::system_error {
 public:
  explicit ChildProcessRefused(const std::string& detail);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Raised when a launched program outlives its time-out (it has been killed).
class ChildProcessTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ChildProcessRequest {
  // argv[0] is the program: a path, or a name looked up on the PATH of `environment`
  // (or of the backend's own environment when none is given).
  std::vector<std::string> argv;
  // nullopt: the backend's own environment; otherwise exactly these variables.
  std::optional<std::map<std::string, std::string>> environment;
  std::filesystem::path working_directory;  // empty: the backend's own
  bool capture_stdout = false;              // otherwise stdout goes to /dev/null
  std::chrono::milliseconds timeout{2000};
};

struct ChildProcessResult {
  int exit_status = 0;      // exit code, or 128 + signal number
  std::string stdout_text;  // when captured
};

// Installs the guard unless `runtime_root` holds a ".git" entry (then false). True when the
// guard is (now or already) in force; it is never removed.
bool install_packaged_child_process_guard(const std::filesystem::path& runtime_root);

bool packaged_child_process_guard_installed();

// The launch function every part of the backend uses. Throws ChildProcessRefused when the
// guard is in force, ChildProcessTimeout when the program overruns its time-out, and
// std::system_error for any other failure to start it. Standard error of the child always
// goes to /dev/null; standard input is /dev/null.
ChildProcessResult launch_child_process(const ChildProcessRequest& request);

// Self-test: true when every probe launch is refused, both by the launch function and,
// underneath it, by the kernel filter.
bool probe_packaged_child_process_guard();

}  // namespace kestrane
