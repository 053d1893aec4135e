#!/usr/bin/env bash
# Sets up, builds the release preset and starts the terminal client, kestrane-terminal, from
# the runtime folder (build-release/runtime), on the backend's chat database. Arguments go to
# the client (kestrane-terminal --help lists them).
#
# The model is chosen as run.sh chooses it: --model <folder or .gguf> or MODEL, else the
# runtime folder's models/gemma-4-e4b-it-4bit when it holds a .gguf, else the demo model with
# random weights. The client takes a folder, so a given .gguf file is passed as its folder.
# The chat database is run.sh's (scripts/run_data.sh): CHAT_DB or --chat-db, else the one
# in the data folder outside the build. --help (or -h) first lists what it passes, then the
# client's help with its own defaults.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build-release"
RUNTIME="$BUILD/runtime"
DEMO_LABEL="Demo model (random weights)"
# What the shared helpers say is this script's.
RUN_SAYS=terminal
source "$ROOT/scripts/run_model.sh"
source "$ROOT/scripts/run_data.sh"

given=$(run_model_given "$@")
status=0
model=$(run_model_resolve "$given" "$RUNTIME/models/gemma-4-e4b-it-4bit") || status=$?
if ((status != 0)); then exit "$status"; fi

bash "$ROOT/scripts/build.sh" release kestrane-terminal make_test_model

run_model_other_args "$@"
args=("${RUN_MODEL_ARGS[@]+"${RUN_MODEL_ARGS[@]}"}")

if [ -n "$model" ]; then
  if [ -f "$model" ]; then model=$(dirname -- "$model"); fi
else
  model=$(run_model_make_demo "$BUILD" "$RUNTIME")
  echo "terminal: no Gemma 4 model (.gguf) in $RUNTIME/models/gemma-4-e4b-it-4bit;" \
    "starting the demo model (random weights: its answers are noise)" >&2
  export MODEL_LABEL="$DEMO_LABEL"
fi

run_data_prepare "$RUNTIME/chats/gemma4_chats.sqlite" "${args[@]+"${args[@]}"}"
# The client reads no CHAT_DB; a --chat-db among the arguments comes later and wins.
db_args=()
if [ -n "${CHAT_DB:-}" ]; then db_args=(--chat-db "$CHAT_DB"); fi

# The client's help shows its own defaults; first say what this script passes instead.
for arg in "${args[@]+"${args[@]}"}"; do
  if [ "$arg" = --help ] || [ "$arg" = -h ]; then
    echo "terminal: terminal.sh starts the client with these, whatever the defaults below say:"
    echo "terminal:   --model $model"
    if [ -n "${CHAT_DB:-}" ]; then echo "terminal:   --chat-db $CHAT_DB"; fi
    if [ -n "${MODEL_LABEL+set}" ]; then echo "terminal:   MODEL_LABEL=$MODEL_LABEL"; fi
    echo
    break
  fi
done

mkdir -p "$RUNTIME"
cd "$RUNTIME"
exec ./kestrane-terminal --model "$model" "${db_args[@]+"${db_args[@]}"}" "${args[@]+"${args[@]}"}"
