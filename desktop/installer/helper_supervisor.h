#pragma once

// The /bin/sh supervisor every installer tool (curl, unzip) runs under. Its standard input
// is a liveness pipe whose write end only the app holds: when that pipe closes (cancel, or
// the app dies) or carries a line, the supervisor stops the tool (TERM, KILL a second
// later) and exits with 143. Its standard output is the setup lock, handed to the tool as
// the tool's standard input, so the lock stays held while the tool lives; the tool's
// output and errors both reach the app through the supervisor's standard error.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/child_process.h"

namespace kestrane {

// A program the installer runs, and the Debian package that provides it.
struct SystemProgram {
  std::string_view path;
  std::string_view package;
};

// What the supervisor itself runs: the shell, and the kill and sleep its script calls.
inline constexpr SystemProgram SUPERVISOR_SHELL{"/bin/sh", "dash"};
inline constexpr SystemProgram SUPERVISOR_PROGRAMS[] = {
    SUPERVISOR_SHELL, {"/bin/kill", "procps"}, {"/bin/sleep", "coreutils"}};

// True when `path` is a regular file this process may execute.
bool isExecutableProgram(std::string_view path);

extern const std::string_view helperSupervisorScript;
inline constexpr std::string_view HELPER_SUPERVISOR_NAME = "kestrane-installer-helper";
inline constexpr int HELPER_SHUTDOWN_STATUS = 143;

// The child process description of one supervised tool run: "/bin/sh -c <script>
// kestrane-installer-helper <tool> <arguments...>" in a session of its own, standard input
// `livenessRead`, standard output `setupLock`, standard error `outputWrite`.
// `environment` ("NAME=value" entries) replaces the app's environment when given.
ChildProcessLaunch supervisedHelperLaunch(const std::string& tool,
                                          const std::vector<std::string>& arguments,
                                          std::optional<std::vector<std::string>> environment,
                                          int livenessRead, int setupLock, int outputWrite);

}  // namespace kestrane
