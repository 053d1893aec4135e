#!/usr/bin/env bash
# The CI check of a build's output: the compilers' and linker's warnings are found, coloured
# or not; a clean build's lines and other tools' notes are not warnings.
set -euo pipefail
ROOT=$1
source "$ROOT/scripts/build_warnings.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
expect() {  # expect <found|clean> <text>
  printf '%s\n' "$2" >"$dir/log"
  if build_warnings "$dir/log" >/dev/null; then got=found; else got=clean; fi
  if [ "$got" != "$1" ]; then
    echo "FAIL: expected $1, got $got: $2" >&2
    failed=1
  fi
}
expect found '../tests/a.cpp:265:6: warning: suggest explicit braces to avoid ambiguous else [-Wdangling-else]'
expect found '/usr/include/c++/12/tuple:1471:40: warning: array subscript 32 is outside array bounds [-Warray-bounds]'
expect found $'\e[01m\e[K../backend/x.cpp:3:1:\e[m\e[K \e[01;35m\e[Kwarning: \e[m\e[Kunused variable'
expect found 'cc1plus: warning: command-line option is valid for C but not for C++'
expect found '/usr/bin/ld: warning: libfoo.so, needed by bar, not found'
expect clean '[12/566] Building CXX object backend/core/CMakeFiles/kestrane_core.dir/chat_store.cpp.o'
expect clean 'build: building everything of the release preset, in build-release/'
expect clean 'warning: 1 line adds whitespace errors.'
expect clean 'npm warn deprecated glob@7.2.3'
expect clean 'make_test_model: wrote build/fixtures/gemma4-tiny/gemma4-tiny.gguf (35.0 MB) in 0.47 s'
exit $failed
