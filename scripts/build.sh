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
cmake --preset "$preset" -DLLAMA_SRC="$LLAMA_SRC" >/dev/null
build_dir=$(case "$preset" in default) echo build;; *) echo "build-$preset";; esac)
if [ "$#" -gt 0 ]; then
  cmake --build "$build_dir" --target "$@"
else
  cmake --build "$build_dir"
fi
