#!/usr/bin/env bash
# Sets up, builds the release preset and starts the backend from its runtime folder
# (build-release/runtime: the executable with web/ beside it). Arguments go to the backend.
#
# The model comes from --model <folder or .gguf> or MODEL (the command line wins). A given
# path is used as given; one that is missing or holds no Gemma 4 .gguf stops with status 2.
# With neither, the backend's own folder runtime/models/gemma-4-e4b-it-4bit is used when it
# holds a .gguf, else a demo model with random weights, made in runtime/models/demo-random-weights.
#
# Chats and search traces live outside the build folder (scripts/run_data.sh). With a model
# given, web answers are on as in the desktop app (AUTO_WEB=1 unless the user set AUTO_WEB);
# the demo model's router replies are noise, so with it they stay as the user set them (off).
# --help (or -h) first lists these values, then the backend's help with its own defaults.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build-release"
RUNTIME="$BUILD/runtime"
DEMO_LABEL="Demo model (random weights)"
DEMO_NOTE='run: no Gemma 4 model given: starting the demo model, whose random weights answer noise.
run: for real answers and web answers see "Use a real model" in README.md.'
RUN_SAYS=run
source "$ROOT/scripts/run_model.sh"
source "$ROOT/scripts/run_data.sh"

# Decided before the build, so a wrong path stops at once.
given=$(run_model_given "$@")
status=0
model=$(run_model_resolve "$given" "$RUNTIME/models/gemma-4-e4b-it-4bit") || status=$?
if ((status != 0)); then exit "$status"; fi

bash "$ROOT/scripts/build.sh" release KestraneBackend kestrane_web make_test_model

# The backend runs inside the runtime folder, so the model is passed as an absolute path
# through MODEL (any --model argument is taken out).
run_model_other_args "$@"
args=("${RUN_MODEL_ARGS[@]+"${RUN_MODEL_ARGS[@]}"}")

if [ -n "$model" ]; then
  export MODEL="$model" AUTO_WEB="${AUTO_WEB-1}"
else
  demo=$(run_model_make_demo "$BUILD" "$RUNTIME")
  # The backend prints the note once it has accepted its settings, just before the model
  # loads, so a start it refuses says only why.
  export MODEL="$demo" MODEL_LABEL="$DEMO_LABEL" KESTRANE_START_NOTE="$DEMO_NOTE"
fi
run_data_prepare "$RUNTIME/chats/gemma4_chats.sqlite" "${args[@]+"${args[@]}"}"

# The backend's help shows its own defaults; first say what this script passes instead.
for arg in "${args[@]+"${args[@]}"}"; do
  if [ "$arg" = --help ] || [ "$arg" = -h ]; then
    echo "run: run.sh starts the backend with these, whatever the defaults below say:"
    for name in MODEL MODEL_LABEL CHAT_DB SEARCH_TRACE_DIR; do
      if [ -n "${!name+set}" ]; then echo "run:   $name=${!name}"; fi
    done
    if [ "${AUTO_WEB-}" = 1 ]; then
      echo "run:   AUTO_WEB=1 (web answers on)"
    elif [ -n "${AUTO_WEB+set}" ]; then
      echo "run:   AUTO_WEB=$AUTO_WEB (web answers off: only 1 turns them on)"
    else
      echo "run:   AUTO_WEB not set (web answers off)"
    fi
    echo
    break
  fi
done

mkdir -p "$RUNTIME"
cd "$RUNTIME"
exec ./KestraneBackend "${args[@]+"${args[@]}"}"
