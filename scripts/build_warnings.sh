# Sourced: build_warnings <log> prints the warnings of compilers, linker and ninja that a
# build's output holds ("file:line:col: warning: ...", "cc1plus: warning: ...",
# "/usr/bin/ld: warning: ..."), colours taken out, and fails when there are none. A line that
# only starts with "warning:" (git's notes on a patch) or says "warn" (npm) is another tool's.
build_warnings() {
  sed 's/\x1b\[[0-9;]*[mK]//g' "$1" | grep -E ': warning: '
}
