#!/usr/bin/env bash
# Runs a GUI test program (or its test listing) on a virtual X screen of its own, with a
# throw-away home and XDG folders, and no accessibility bus. Xvfb picks a free display and
# reports it (-displayfd), so parallel tests never race for one; it goes when the program ends.
set -euo pipefail
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrane-gui.XXXXXX")
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  # WebKit's helper processes can outlive the program for a moment; what they still write
  # must not turn a passed test into a failed one.
  rm -rf "$scratch" 2>/dev/null || true
}
trap cleanup EXIT
mkdir -p "$scratch/home" "$scratch/data" "$scratch/cache" "$scratch/config" "$scratch/runtime"
chmod 700 "$scratch/runtime"
mkfifo "$scratch/display"
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp -noreset 3>"$scratch/display" \
  >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r display <"$scratch/display" || { cat "$scratch/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache"
export XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/runtime"
unset DBUS_SESSION_BUS_ADDRESS
# Nothing for late helper processes to write into the throw-away cache.
export MESA_SHADER_CACHE_DISABLE=true
# Under the address sanitizer: the desktop libraries' own process-lifetime caches are no leaks.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
"$@"
