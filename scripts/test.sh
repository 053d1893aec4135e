#!/usr/bin/env bash
# Sets up, builds and runs every test. Extra arguments go to ctest (e.g. -L store).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/scripts/build.sh" default
cd "$ROOT/build"
# A network namespace of its own (unshare -n) starts with loopback down, and the tests serve
# and connect on 127.0.0.1: it is brought up there, where this process may.
if command -v ip >/dev/null && ! ip -o link show lo | grep -q '[<,]UP[,>]'; then
  if ip link set lo up 2>/dev/null; then
    echo "test: brought the loopback interface up"
  else
    echo "test: the loopback interface is down and cannot be brought up here" >&2
  fi
fi
ctest --output-on-failure --no-tests=error --timeout 300 -j "$(nproc)" "$@"
