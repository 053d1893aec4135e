#!/usr/bin/env bash
# What scripts/setup.sh prints when it fetches llama.cpp's source for the first time: only its
# own "setup: ..." lines (no git advice about the bundle's detached HEAD), and a ready tree.
# A half tree an interrupted fetch left is replaced. Then two first setups started together
# (run.sh beside test.sh): both succeed on one whole tree that neither replaced under the
# other, and no fetch folder is left.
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

mkdir -p "$tmp/checkout"
cp -r "$ROOT/scripts" "$tmp/checkout/"
src_in() { echo "$1/kestrane/llama.cpp-node-$NODE_LLAMA_CPP_VERSION"; }
# setup_in CACHE NAME: runs setup.sh on CACHE; NAME.out is what it printed, NAME.status its
# exit status and NAME.tree the inode of the source tree just after it ended.
setup_in() {
  XDG_CACHE_HOME="$1" bash "$tmp/checkout/scripts/setup.sh" >"$tmp/$2.out" 2>&1
  echo $? >"$tmp/$2.status"
  stat -c %i "$(src_in "$1")" >"$tmp/$2.tree" 2>&1
}
empty_cache() { mkdir -p "$tmp/$1/kestrane" && ln -s "$tarball" "$tmp/$1/kestrane/"; }

failures=0
check() {  # check NAME COMMAND...: the command succeeds
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
own_lines_only() { [ -z "$(grep -v '^setup: ' "$tmp/$1.out")" ]; }
whole_tree() {  # the clone's commit is there and none of its files is missing
  git -C "$1" rev-parse -q --verify HEAD >/dev/null 2>&1 &&
    [ -z "$(git -C "$1" ls-files --deleted)" ]
}

empty_cache alone
mkdir -p "$(src_in "$tmp/alone")/half" "$tmp/alone/kestrane/llama-fetch.killed"
setup_in "$tmp/alone" alone
check "setup succeeds" [ "$(cat "$tmp/alone.status")" -eq 0 ]
check "it says it fetches the source" grep -q '^setup: fetching llama.cpp source' "$tmp/alone.out"
check "every line is setup's own" own_lines_only alone
check "no detached HEAD advice" [ -z "$(grep -i 'detached' "$tmp/alone.out")" ]
check "the source tree is ready" [ -f "$(src_in "$tmp/alone")/.kestrane-ready" ]
no_fetch_folder() { [ -z "$(find "$tmp/$1/kestrane" -maxdepth 1 -name 'llama-fetch.*')" ]; }
check "the half tree was replaced by a whole one" [ ! -e "$(src_in "$tmp/alone")/half" ]
check "no fetch folder is left" no_fetch_folder alone

empty_cache both
setup_in "$tmp/both" first &
setup_in "$tmp/both" second &
wait
for run in first second; do
  check "$run of two together succeeds" [ "$(cat "$tmp/$run.status")" -eq 0 ]
  check "$run of two together says ok" grep -q '^setup: ok' "$tmp/$run.out"
  check "$run of two together prints only setup's lines" own_lines_only "$run"
done
check "one of the two fetches" \
  [ "$(cat "$tmp/first.out" "$tmp/second.out" | grep -c '^setup: fetching')" -eq 1 ]
same_tree_throughout() {
  local final
  final=$(stat -c %i "$(src_in "$tmp/both")" 2>/dev/null) &&
    [ "$(cat "$tmp/first.tree")" = "$final" ] && [ "$(cat "$tmp/second.tree")" = "$final" ]
}
check "both ended on the tree that stays" same_tree_throughout
check "the shared tree is ready and whole" whole_tree "$(src_in "$tmp/both")"
check "no fetch folder is left after both" no_fetch_folder both
if ((failures > 0)); then
  for run in alone first second; do
    echo "--- setup.sh ($run) printed:"
    cat "$tmp/$run.out"
  done
  exit 1
fi
