#include "desktop/installer/helper_supervisor.h"

namespace kestrane {

// dash hands a background job /dev/null as standard input before the job's own
// redirections, so the watcher reads the liveness pipe through a saved copy (fd 3), and
// the tool takes the lock from fd 1 explicitly. Signals are ignored until the tool's pid
// is recorded, so a shutdown in that instant cannot strand an unrecorded tool.
const std::string_view helperSupervisorScript = R"SH(set -u
child_pid=
watcher_pid=
supervisor_pid=$$

stop_child() {
  if [ -n "$child_pid" ] && /bin/kill -0 "$child_pid" 2>/dev/null; then
    /bin/kill -TERM "$child_pid" 2>/dev/null
    probes=0
    while [ "$probes" -lt 100 ] && /bin/kill -0 "$child_pid" 2>/dev/null; do
      /bin/sleep 0.01
      probes=$((probes + 1))
    done
    if /bin/kill -0 "$child_pid" 2>/dev/null; then
      /bin/kill -KILL "$child_pid" 2>/dev/null
    fi
  fi
}

stop_watcher() {
  if [ -n "$watcher_pid" ]; then
    /bin/kill -TERM "$watcher_pid" 2>/dev/null
    wait "$watcher_pid" 2>/dev/null
  fi
}

shutdown() {
  trap - HUP INT TERM
  stop_child
  if [ -n "$child_pid" ]; then
    wait "$child_pid" 2>/dev/null
  fi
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
  stop_child
  /bin/kill -TERM "$supervisor_pid" 2>/dev/null
) <&3 &
watcher_pid=$!
exec 3<&-

wait "$child_pid"
status=$?
stop_watcher
exit "$status"
)SH";

ChildProcessSpec supervisedHelperSpec(const std::string& tool,
                                      const std::vector<std::string>& arguments,
                                      std::optional<std::vector<std::string>> environment,
                                      int livenessRead, int setupLock, int outputWrite) {
  ChildProcessSpec spec;
  spec.executable = "/bin/sh";
  spec.arguments = {"-c", std::string(helperSupervisorScript), std::string(HELPER_SUPERVISOR_NAME),
                    tool};
  spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
  spec.environment = std::move(environment);
  spec.stdinFd = livenessRead;
  spec.stdoutFd = setupLock;
  spec.stderrFd = outputWrite;
  spec.newSession = true;
  return spec;
}

}  // namespace kestrane
