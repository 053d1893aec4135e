#!/usr/bin/env bash
# Sets up, builds the release preset and starts the terminal client, kestrane-terminal, from
# the runtime folder (build-release/runtime), on the backend's chat database. Arguments go to
# the client (kestrane-terminal --help lists them).
#
# The model is chosen as run.sh chooses it: --model <folder or .gguf> or MODEL, else the
# runtime folder's models/gemma-4-e4b-it-4bit when it holds a .gguf, else the demo model with
# random weights. The client takes a folder, so a given .gguf file is passed as its folder.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build-release"
RUNTIME="$BUILD/runtime"
DEMO_LABEL="Demo model (random weights)"
source "$ROOT/scripts/run_model.sh"

given=$(run_model_given "$@")
status=0
model=$(run_model_resolve "$given" "$RUNTIME/models/gemma-4-e4b-it-4bit") || status=$?
if ((status != 0)); then exit "$status"; fi

bash "$ROOT/scripts/build.sh" release kestrane-terminal make_test_model

args=("$@")
filtered=()
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    --model) i=$((i + 1)) ;;
    --model=*) ;;
    *) filtered+=("${args[$i]}") ;;
  esac
done
args=("${filtered[@]+"${filtered[@]}"}")

if [ -n "$model" ]; then
  if [ -f "$model" ]; then model=$(dirname -- "$model"); fi
else
  model="$RUNTIME/models/demo-random-weights"
  "$BUILD/tools/make_test_model/make_test_model" --preset demo --out "$model" >/dev/null
  rm -f "$model/gemma4-tiny.gguf"
  echo "terminal: no Gemma 4 model (.gguf) in $RUNTIME/models/gemma-4-e4b-it-4bit;" \
    "starting the demo model (random weights: its answers are noise)" >&2
  export MODEL_LABEL="$DEMO_LABEL"
fi

mkdir -p "$RUNTIME"
cd "$RUNTIME"
exec ./kestrane-terminal --model "$model" "${args[@]+"${args[@]}"}"
