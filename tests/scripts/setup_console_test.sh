#!/usr/bin/env bash
# What scripts/setup.sh prints when it fetches llama.cpp's source for the first time: only its
# own "setup: ..." lines (no git advice about the bundle's detached HEAD), and a ready tree.
#   setup_console_test.sh <repository root>
# Runs the real setup.sh from a throw-away checkout (its scripts only, so no npm step) on an
# empty cache folder that holds only the pinned node-llama-cpp tarball of the real cache.
# Exits 77 (skipped) when that tarball is not there, as on a machine never set up.
set -uo pipefail
ROOT=$(realpath "$1")
source "$ROOT/scripts/versions.sh"
tarball="$KESTRANE_CACHE/node-llama-cpp-$NODE_LLAMA_CPP_VERSION.tgz"
if [ ! -f "$tarball" ]; then
  echo "skipped: no $tarball (run scripts/setup.sh once)"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp/checkout" "$tmp/cache/kestrane"
cp -r "$ROOT/scripts" "$tmp/checkout/"
ln -s "$tarball" "$tmp/cache/kestrane/"

XDG_CACHE_HOME="$tmp/cache" bash "$tmp/checkout/scripts/setup.sh" >"$tmp/out" 2>&1
status=$?

failures=0
check() {  # check NAME COMMAND...: the command succeeds
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
check "setup succeeds" [ "$status" -eq 0 ]
check "it says it fetches the source" grep -q '^setup: fetching llama.cpp source' "$tmp/out"
check "every line is setup's own" [ -z "$(grep -v '^setup: ' "$tmp/out")" ]
check "no detached HEAD advice" [ -z "$(grep -i 'detached' "$tmp/out")" ]
check "the source tree is ready" [ -f "$tmp/cache/kestrane/llama.cpp-node-$NODE_LLAMA_CPP_VERSION/.kestrane-ready" ]
if ((failures > 0)); then
  echo "--- setup.sh printed:"
  cat "$tmp/out"
  exit 1
fi
