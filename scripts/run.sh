#!/usr/bin/env bash
# Sets up, builds the release preset and starts the backend from its runtime folder
# (build-release/runtime: the executable with web/ beside it). Arguments go to the backend.
#
# The model comes from --model <folder or .gguf> or MODEL (the command line wins). A given
# path is used as given; one that is missing or holds no Gemma 4 .gguf stops with status 2.
# With neither, the backend's own folder runtime/models/gemma-4-e4b-it-4bit is used when it
# holds a .gguf, else a demo model with random weights, made in runtime/models/demo-random-weights.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build-release"
RUNTIME="$BUILD/runtime"
DEMO_LABEL="Demo model (random weights)"
source "$ROOT/scripts/run_model.sh"

# Decided before the build, so a wrong path stops at once.
given=$(run_model_given "$@")
status=0
model=$(run_model_resolve "$given" "$RUNTIME/models/gemma-4-e4b-it-4bit") || status=$?
if ((status != 0)); then exit "$status"; fi

bash "$ROOT/scripts/build.sh" release KestraneBackend kestrane_web make_test_model

# The backend runs inside the runtime folder, so the model is passed as an absolute path
# through MODEL (any --model argument is taken out).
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
  export MODEL="$model"
else
  demo="$RUNTIME/models/demo-random-weights"
  # Remade on every start, so a demo model left by an older build is replaced.
  "$BUILD/tools/make_test_model/make_test_model" --preset demo --out "$demo" >/dev/null
  rm -f "$demo/gemma4-tiny.gguf"
  cat >&2 <<EOT
run: no Gemma 4 model (.gguf) in $RUNTIME/models/gemma-4-e4b-it-4bit
run: starting the demo model instead: random weights, so its answers are noise.
run: to use a real model, put a Gemma 4 GGUF (for example gemma-4-E4B-it-Q4_0.gguf) in a
run: folder of its own and start with:  MODEL=/path/to/that/folder bash scripts/run.sh
run: (or: bash scripts/run.sh --model /path/to/that/folder, or the .gguf file itself)
EOT
  export MODEL="$demo" MODEL_LABEL="$DEMO_LABEL"
fi

mkdir -p "$RUNTIME"
cd "$RUNTIME"
exec ./KestraneBackend "${args[@]+"${args[@]}"}"
