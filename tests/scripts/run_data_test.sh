#!/usr/bin/env bash
# Where scripts/run.sh and terminal.sh keep chats, and what run.sh's console says.
#   run_data_test.sh <repository root> <build folder>
#
# First the data-folder rules, case by case, through the functions the scripts source. Then
# the real run.sh, copied into a throw-away checkout whose build step puts this build's
# KestraneBackend, web/ and make_test_model where the release build puts them: a chat left by
# an earlier run.sh inside build-release/ is moved out, survives `rm -rf build-release` and a
# rebuild, web answers are on with a given model unless AUTO_WEB says otherwise, --help names
# what run.sh (and terminal.sh) passes before the program's own defaults, a refused start
# prints no demo note, each script's notes begin with its own name, and the models load
# without a llama.cpp warning.
set -uo pipefail
ROOT=$(realpath "$1") BUILD=$(realpath "$2")
tmp=$(mktemp -d)
backend_pid=""
cleanup() {
  if [ -n "$backend_pid" ]; then kill -KILL "$backend_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
ok() { echo "ok   $1"; }
fail() {
  echo "FAIL $1"
  failures=$((failures + 1))
}
expect() {  # expect NAME COMMAND...: the command succeeds
  local name=$1
  shift
  if "$@"; then ok "$name"; else fail "$name"; fi
}

# A clean environment: nothing of the caller's chooses a database, model or setting.
unset CHAT_DB SEARCH_TRACE_DIR AUTO_WEB MODEL MODEL_LABEL OPEN_BROWSER HOST PORT \
  KESTRANE_START_NOTE SEARCH_PROVIDER
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data"
mkdir -p "$HOME"

# --- the data-folder rules -----------------------------------------------------------------
source "$ROOT/scripts/run_data.sh"
data="$tmp/data/Kestrane"

expect "data folder under XDG_DATA_HOME" [ "$(run_data_folder)" = "$data" ]
expect "a relative XDG_DATA_HOME is ignored" \
  [ "$(XDG_DATA_HOME=rel run_data_folder)" = "$HOME/.local/share/Kestrane" ]
expect "no XDG_DATA_HOME" [ "$(XDG_DATA_HOME='' run_data_folder)" = "$HOME/.local/share/Kestrane" ]

old_db="$tmp/old/gemma4_chats.sqlite" new_db="$data/chats/gemma4_chats.sqlite"
defaults="CHAT_DB=$new_db SEARCH_TRACE_DIR=$data/search-traces"

# files OLD NEW: fresh old and data folders holding the named files: "db" is the database,
# "db-wal" its -wal file and so on; each file's text is "old" or "new" and its name.
files() {
  local f
  rm -rf "$tmp/old" "$data"
  mkdir -p "$tmp/old" "$data/chats"
  for f in $1; do echo "old $f" >"$old_db${f#db}"; done
  for f in $2; do echo "new $f" >"$new_db${f#db}"; done
}
# prepare ARGS...: run_data_prepare in a subshell; what it printed goes to $tmp/said, the
# variables it left to $tmp/vars.
prepare() {
  (
    run_data_prepare "$old_db" "$@" 2>"$tmp/said" || exit
    echo "CHAT_DB=${CHAT_DB-unset} SEARCH_TRACE_DIR=${SEARCH_TRACE_DIR-unset}" >"$tmp/vars"
  ) || fail "run_data_prepare $*: $(cat "$tmp/said")"
}
said_one_line_naming() { [ "$(wc -l <"$tmp/said")" = 1 ] && grep -qF "$1" "$tmp/said"; }

files "" ""
prepare
expect "nothing old: the data folder's database" [ "$(cat "$tmp/vars")" = "$defaults" ]
expect "nothing old: nothing said" [ ! -s "$tmp/said" ]

files "db db-wal db-shm db.lock" ""
prepare
expect "old only: moved with -wal and -shm" \
  [ "$(cat "$new_db" "$new_db-wal" "$new_db-shm")" = $'old db\nold db-wal\nold db-shm' ]
expect "old only: nothing left behind" [ -z "$(ls -A "$tmp/old")" ]
expect "old only: one line saying so" \
  [ "$(cat "$tmp/said")" = "run: moved the chat database from $old_db to $new_db" ]
expect "old only: the data folder's database" [ "$(cat "$tmp/vars")" = "$defaults" ]

files "db db-wal" "db"
prepare
expect "old and new: both untouched" \
  [ "$(cat "$old_db" "$old_db-wal" "$new_db")" = $'old db\nold db-wal\nnew db' ]
expect "old and new: one line naming the old one" said_one_line_naming "$old_db"

# A backend still running on the old database holds its lock on the file: the database stays.
files "db" ""
exec {lock_fd}<"$old_db"
flock -n "$lock_fd"
prepare
exec {lock_fd}<&-
expect "old in use: left where it is" [ -f "$old_db" -a ! -e "$new_db" ]
expect "old in use: one line naming it" said_one_line_naming "$old_db"

files "db" ""
CHAT_DB=/elsewhere/db.sqlite prepare
expect "CHAT_DB given: kept, nothing moved" [ "$(cat "$tmp/vars")" = \
  "CHAT_DB=/elsewhere/db.sqlite SEARCH_TRACE_DIR=$data/search-traces" -a -f "$old_db" ]
prepare --port 9 --chat-db=/x.sqlite
expect "--chat-db given: no CHAT_DB, nothing moved" [ "$(cat "$tmp/vars")" = \
  "CHAT_DB=unset SEARCH_TRACE_DIR=$data/search-traces" -a -f "$old_db" ]
files "" ""
SEARCH_TRACE_DIR=/traces prepare
expect "SEARCH_TRACE_DIR given: kept" \
  [ "$(cat "$tmp/vars")" = "CHAT_DB=$new_db SEARCH_TRACE_DIR=/traces" ]
rm -rf "$tmp/old" "$data"

# --- the real run.sh in a throw-away checkout --------------------------------------------
checkout="$tmp/checkout"
mkdir -p "$checkout/scripts"
cp "$ROOT"/scripts/{run.sh,terminal.sh,run_model.sh,run_data.sh} "$checkout/scripts/"
cat >"$checkout/scripts/build.sh" <<'EOT'
#!/usr/bin/env bash
# Stands in for the compile: this test build's programs, where the release build puts them.
set -euo pipefail
out="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-release"
mkdir -p "$out/runtime" "$out/tools/make_test_model"
# Hard links where the file system allows them: the programs are large and never changed here.
put() { cp -al --remove-destination "$@" 2>/dev/null || cp -a --remove-destination "$@"; }
put "$RUN_DATA_TEST_BUILD/runtime/KestraneBackend" "$RUN_DATA_TEST_BUILD/runtime/web" "$out/runtime/"
put "$RUN_DATA_TEST_BUILD/tools/make_test_model/make_test_model" "$out/tools/make_test_model/"
# The terminal client only says what it was given; asked for its help, the real one answers.
put "$RUN_DATA_TEST_BUILD/runtime/kestrane-terminal" "$out/runtime/kestrane-terminal.real"
cat >"$out/runtime/kestrane-terminal" <<'EOC'
#!/bin/sh
for arg; do case "$arg" in -h | --help) exec "$0.real" "$@" ;; esac; done
printf '%s\n' "$@"
EOC
chmod +x "$out/runtime/kestrane-terminal"
EOT
export RUN_DATA_TEST_BUILD="$BUILD" MODEL_THREADS=2 PORT=0
old_db="$checkout/build-release/runtime/chats/gemma4_chats.sqlite"

# start NAME [ENV=VALUE...]: starts run.sh and waits for its banner; sets backend_pid and url.
# Its standard output goes on to $tmp/NAME.out, standard error to $tmp/NAME.err.
start() {
  local name=$1 line
  shift
  rm -f "$tmp/fifo" && mkfifo "$tmp/fifo"
  env "$@" bash "$checkout/scripts/run.sh" >"$tmp/fifo" 2>"$tmp/$name.err" &
  backend_pid=$!
  exec {out_fd}<"$tmp/fifo"
  url=""
  while IFS= read -r -t 120 -u "$out_fd" line; do
    echo "$line" >>"$tmp/$name.out"
    case "$line" in
      "Brindle web app running at "*) url=${line#Brindle web app running at } ;;
      "Press Ctrl+C to stop.") break ;;
    esac
  done
  # The rest of its output is read in the background, so the backend never blocks on it.
  cat <&"$out_fd" >>"$tmp/$name.out" &
  exec {out_fd}<&-
  if [ -z "$url" ]; then
    fail "$name: no banner"
    cat "$tmp/$name.err"
    return 1
  fi
}

# stop: Ctrl+C, as a user stops it; waits for the exit.
stop() {
  kill -INT "$backend_pid"
  wait "$backend_pid"
  local status=$?
  backend_pid=""
  wait  # the output reader
  return "$status"
}

# chat MESSAGE: one chat turn, to its end; sets chat_id to its chat.
chat() {
  local stream
  stream=$(curl -sS --max-time 120 -H "Origin: $url" -H 'Content-Type: application/json' \
    --data "{\"message\": \"$1\"}" "$url/api/chat")
  chat_id=$(grep -o '"thread_id": *[0-9]*' <<<"$stream" | head -1 | grep -o '[0-9]*$')
  grep -q '"type": *"complete"' <<<"$stream" && [ -n "$chat_id" ]
}
# chat_holds ID TEXT: the saved chat ID holds TEXT.
chat_holds() { curl -sS --max-time 10 "$url/api/chats/$1" | grep -qF "$2"; }
auto_web() { curl -sS --max-time 10 "$url/api/health" | grep -o '"auto_web": *[a-z]*' | grep -o '[a-z]*$'; }

# only_own_lines NAME: the start's standard error holds only the scripts' lines and the
# request log, no llama.cpp warning.
only_own_lines() { ! grep -vE '^(run: |\[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4} )' "$tmp/$1.err"; }

# An earlier run.sh kept its chats inside the build folder. The demo model's router replies are
# noise, so with it web answers stay off.
start earlier CHAT_DB="$old_db" &&
  expect "earlier run: demo model, web answers off" [ "$(auto_web)" = false ] &&
  expect "earlier run: a chat" chat "remember the heron" &&
  expect "earlier run: stops on Ctrl+C" stop
expect "earlier run: its database in build-release" [ -f "$old_db" ]
expect "earlier run: the demo note" \
  grep -q "^run: no Gemma 4 model given: starting the demo model" "$tmp/earlier.err"
expect "earlier run: nothing else on standard error" only_own_lines earlier
expect "earlier run: the page address to open, as the backend starts no browser" \
  grep -qxF "Open $url in your browser." "$tmp/earlier.out"

# The first start now moves it out. With a model given, web answers are on by default.
start moved MODEL="$BUILD/fixtures/gemma4-tiny" &&
  expect "moved: the earlier chat is there" chat_holds "$chat_id" heron &&
  expect "moved: a given model, web answers on" [ "$(auto_web)" = true ] &&
  expect "moved: stops" stop
expect "moved: said so" grep -qF "run: moved the chat database from $old_db" "$tmp/moved.err"
expect "moved: out of build-release" [ ! -e "$old_db" -a -f "$data/chats/gemma4_chats.sqlite" ]
expect "moved: nothing else on standard error" only_own_lines moved
expect "moved: no demo note" bash -c "! grep -q 'demo model' '$tmp/moved.err'"

# The usual fix for a broken build, then a rebuild: the chat is still there.
rm -rf "$checkout/build-release"
start rebuilt AUTO_WEB=1 &&
  expect "rebuilt: the chat survived" chat_holds "$chat_id" heron &&
  expect "rebuilt: the user's AUTO_WEB wins" [ "$(auto_web)" = true ] && {
  # A second backend on the same chats is refused before the model loads: no demo note.
  bash "$checkout/scripts/run.sh" >"$tmp/second.out" 2>"$tmp/second.err"
  expect "second backend: refused" [ $? = 1 ]
  expect "second backend: names the database" \
    grep -q "gemma4_chats.sqlite is in use by another backend" "$tmp/second.err"
  expect "second backend: no demo note" bash -c "! grep -q 'demo model' '$tmp/second.err'"
  expect "rebuilt: stops" stop
}
expect "rebuilt: no note about an old database" bash -c "! grep -q 'chat database' '$tmp/rebuilt.err'"

# terminal.sh hands the client the same database, unless the user names one.
terminal_args() { env "$@" bash "$checkout/scripts/terminal.sh" "${terminal_extra[@]}" 2>/dev/null | tr '\n' ' '; }
terminal_extra=()
expect "terminal: the data folder's database" \
  grep -qF -- "--chat-db $data/chats/gemma4_chats.sqlite " <(terminal_args)
expect "terminal: CHAT_DB" grep -qF -- "--chat-db /x.sqlite " <(terminal_args CHAT_DB=/x.sqlite)
terminal_extra=(--chat-db /y.sqlite)
expect "terminal: --chat-db alone" [ "$(terminal_args | grep -o -- '--chat-db [^ ]*')" = "--chat-db /y.sqlite" ]

# What the shared helpers say, each script says in its own name: a refused model (one line,
# status 2) and a database an earlier start left inside the build.
mkdir -p "$tmp/no-gguf"
while IFS='|' read -r script name settings args said; do
  env $settings bash "$checkout/scripts/$script" $args </dev/null >/dev/null 2>"$tmp/said.err"
  expect "$script, $name: refused" [ $? = 2 ]
  expect "$script, $name: says only '$said'" [ "$(cat "$tmp/said.err")" = "$said" ]
done <<EOT
run.sh|MODEL missing|MODEL=/nonexistent||run: model path /nonexistent does not exist
terminal.sh|MODEL missing|MODEL=/nonexistent||terminal: model path /nonexistent does not exist
terminal.sh|--model missing||--model /nonexistent|terminal: model path /nonexistent does not exist
terminal.sh|a folder without a model||--model $tmp/no-gguf|terminal: model folder $tmp/no-gguf holds no Gemma 4 .gguf file
terminal.sh|not a model||--model /etc/passwd|terminal: /etc/passwd is not a Gemma 4 .gguf file or a folder holding one
EOT
mkdir -p "$(dirname "$old_db")" && echo old >"$old_db"
MODEL="$BUILD/fixtures/gemma4-tiny" bash "$checkout/scripts/terminal.sh" </dev/null >/dev/null \
  2>"$tmp/said.err"
expect "terminal.sh, a database left in the build: says so in its own name" [ "$(cat "$tmp/said.err")" = \
  "terminal: an older chat database is left at $old_db; chats are kept in $data/chats/gemma4_chats.sqlite" ]
rm -f "$old_db"

# --help names what run.sh passes before the backend's own defaults: the data folder's
# chats and traces, the model it chose and whether web answers are on. Each case: its name,
# its settings and the lines it says besides the data folder's (separated by ";").
tiny=$(realpath "$BUILD/fixtures/gemma4-tiny")
while IFS='|' read -r name settings lines; do
  env $settings bash "$checkout/scripts/run.sh" --help >"$tmp/help.out" 2>"$tmp/help.err"
  expect "--help, $name: succeeds" [ $? = 0 ]
  IFS=';' read -ra said <<<"$lines"
  for line in "run:   CHAT_DB=$data/chats/gemma4_chats.sqlite" \
    "run:   SEARCH_TRACE_DIR=$data/search-traces" "${said[@]}"; do
    expect "--help, $name: says $line" grep -qxF -- "$line" "$tmp/help.out"
  done
  expect "--help, $name: then the backend's options" grep -q '^usage: KestraneBackend' "$tmp/help.out"
done <<EOT
demo model||run:   AUTO_WEB not set (web answers off)
a model|MODEL=$tiny|run:   MODEL=$tiny;run:   AUTO_WEB=1 (web answers on)
AUTO_WEB=yes|MODEL=$tiny AUTO_WEB=yes|run:   AUTO_WEB=yes (web answers off: only 1 turns them on)
EOT

# terminal.sh's --help, likewise, names what it passes before the client's own defaults: the
# model it chose, the data folder's chats unless the user names a database, and the demo
# model's label.
demo="$checkout/build-release/runtime/models/demo-random-weights"
while IFS='|' read -r name settings lines; do
  env $settings bash "$checkout/scripts/terminal.sh" --help >"$tmp/terminal-help.out" 2>&1
  expect "terminal.sh --help, $name: succeeds" [ $? = 0 ]
  IFS=';' read -ra said <<<"$lines"
  for line in "terminal: terminal.sh starts the client with these, whatever the defaults below say:" \
    "${said[@]}"; do
    expect "terminal.sh --help, $name: says $line" grep -qxF -- "$line" "$tmp/terminal-help.out"
  done
  expect "terminal.sh --help, $name: says nothing more" \
    [ "$(grep -c '^terminal:   ' "$tmp/terminal-help.out")" = $((${#said[@]})) ]
  expect "terminal.sh --help, $name: then the client's options" \
    grep -q '^usage: kestrane-terminal' "$tmp/terminal-help.out"
done <<EOT
demo model||terminal:   --model $demo;terminal:   --chat-db $data/chats/gemma4_chats.sqlite;terminal:   MODEL_LABEL=Demo model (random weights)
a model|MODEL=$tiny|terminal:   --model $tiny;terminal:   --chat-db $data/chats/gemma4_chats.sqlite
CHAT_DB|MODEL=$tiny CHAT_DB=/x.sqlite|terminal:   --model $tiny;terminal:   --chat-db /x.sqlite
EOT

# A refused setting says only why.
PORT=abc bash "$checkout/scripts/run.sh" >"$tmp/refused.out" 2>"$tmp/refused.err"
expect "PORT=abc: refused" [ $? = 2 ]
expect "PORT=abc: the reason" grep -q "PORT must be an integer from 0 to 65535, got 'abc'" \
  "$tmp/refused.err"
expect "PORT=abc: no demo note, no banner" \
  bash -c "! grep -q 'demo model' '$tmp/refused.err' && [ ! -s '$tmp/refused.out' ]"

if ((failures > 0)); then
  for f in "$tmp"/*.out "$tmp"/*.err; do
    echo "--- $(basename "$f")"
    cat "$f"
  done
fi
exit $((failures > 0))
