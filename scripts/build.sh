#!/usr/bin/env bash
# Sets up the machine, then configures and builds one preset: scripts/build.sh [preset] [targets...]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/scripts/setup.sh"
source "$ROOT/scripts/versions.sh"
preset=${1:-default}
shift || true
export CCACHE_DIR="$KESTRANE_CACHE/ccache" CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=5G
# llama.cpp is built with -march=native, which ccache hashes as plain text: a cache copied to
# a machine with another CPU would hand out objects it cannot run. Hash what native means here.
native_cpu="$KESTRANE_CACHE/native-cpu.txt"
c++ -march=native -Q --help=target 2>/dev/null | grep -E '^ +-m' >"$native_cpu.$$" || true
mv -f "$native_cpu.$$" "$native_cpu"
export CCACHE_EXTRAFILES="$native_cpu"
cd "$ROOT"
build_dir=$(case "$preset" in default) echo build;; *) echo "build-$preset";; esac)
# One build at a time in a build folder: two configures or two ninja runs in one folder
# break each other. The tools it runs get no copy of the lock (8>&-).
mkdir -p "$build_dir"
exec 8>"$build_dir/.build.lock"
if ! flock -n 8; then
  echo "build: waiting for another build in $build_dir/ to finish"
  flock 8
fi
if [ "$#" -gt 0 ]; then
  echo "build: building $* (the $preset preset, in $build_dir/)"
else
  echo "build: building everything of the $preset preset, in $build_dir/"
fi
# CMake's and llama.cpp's configure messages are shown only when the configure step fails.
configure_log=$(mktemp "$KESTRANE_CACHE/configure.XXXXXX.log")
if ! cmake --preset "$preset" -DLLAMA_SRC="$LLAMA_SRC" >"$configure_log" 2>&1 8>&-; then
  echo "build: configuring the $preset preset failed:" >&2
  cat "$configure_log" >&2
  rm -f "$configure_log"
  exit 1
fi
rm -f "$configure_log"
if [ "$#" -gt 0 ]; then
  cmake --build "$build_dir" --target "$@" 8>&-
else
  cmake --build "$build_dir" 8>&-
fi
