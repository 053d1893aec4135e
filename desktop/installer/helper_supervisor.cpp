#include "desktop/installer/helper_supervisor.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kestrane {

// dash hands a background job /dev/null as standard input before the job's own
// redirections, so the watcher reads the liveness pipe through a saved copy (fd 3), and
// the tool takes the lock from fd 1 explicitly. Signals are ignored until the tool's pid
// is recorded, so a shutdown in that instant cannot strand an unrecorded tool.
// Only the supervisor stops the tool and decides its status: the watcher just signals it,
// so a tool killed after ignoring TERM still ends the run with 143. Every process besides
// the supervisor and the tool has the lock and the output pipe replaced by /dev/null, so
// neither stays held once the supervisor has gone. The watcher is ended with KILL: a TERM
// sent before a fresh subshell has reset its traps is lost, and the supervisor would then
// wait on it for ever. The timer is ended with TERM, which it traps to kill and reap its
// sleep, so nothing of the run outlives the supervisor; a TERM that comes before the trap is
// set ends the timer before the sleep exists. Until the sleep starts, $! is the pid the
// subshell inherited, which the trap leaves alone.
const std::string_view helperSupervisorScript = R"SH(set -u
child_pid=
watcher_pid=
supervisor_pid=$$

stop_child() {
  if [ -n "$child_pid" ] && /bin/kill -TERM "$child_pid" >/dev/null 2>&1; then
    (
      inherited=$!
      trap '[ "$!" = "$inherited" ] || { /bin/kill -KILL "$!"; wait "$!"; }; exit 0' TERM
      /bin/sleep 1 &
      wait "$!" && /bin/kill -KILL "$child_pid"
    ) </dev/null >/dev/null 2>&1 &
    timer_pid=$!
    wait "$child_pid" 2>/dev/null
    /bin/kill -TERM "$timer_pid" >/dev/null 2>&1
    wait "$timer_pid" 2>/dev/null
  fi
}

stop_watcher() {
  if [ -n "$watcher_pid" ]; then
    /bin/kill -KILL "$watcher_pid" >/dev/null 2>&1
    wait "$watcher_pid" 2>/dev/null
  fi
}

shutdown() {
  trap - HUP INT TERM
  stop_child
  stop_watcher
  exit 143
}

trap '' HUP INT TERM
( trap - HUP INT TERM; exec "$@" <&1 >&2 ) &
child_pid=$!
trap shutdown HUP INT TERM

exec 3<&0
(
  trap - HUP INT TERM
  read -r _line || :
  exec /bin/kill -TERM "$supervisor_pid"
) <&3 >/dev/null 2>&1 &
watcher_pid=$!
exec 3<&-

wait "$child_pid"
status=$?
child_pid=
stop_watcher
exit "$status"
)SH";

ChildProcessLaunch supervisedHelperLaunch(const std::string& tool,
                                          const std::vector<std::string>& arguments,
                                          std::optional<std::vector<std::string>> environment,
                                          int livenessRead, int setupLock, int outputWrite) {
  ChildProcessLaunch launch;
  launch.executable = std::string(SUPERVISOR_SHELL.path);
  launch.arguments = {"-c", std::string(helperSupervisorScript),
                      std::string(HELPER_SUPERVISOR_NAME), tool};
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  launch.environment = std::move(environment);
  launch.stdinFd = livenessRead;
  launch.stdoutFd = setupLock;
  launch.stderrFd = outputWrite;
  launch.newSession = true;
  return launch;
}

bool isExecutableProgram(std::string_view path) {
  const std::string file(path);
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(file.c_str(), X_OK) == 0;
}

}  // namespace kestrane
