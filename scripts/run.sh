#!/usr/bin/env bash
# Sets up, builds the release preset and starts the backend from its runtime folder
# (build-release/runtime: the executable with web/ beside it). Arguments go to the backend.
#
# The model folder comes from --model <folder> or MODEL (default: the backend's own,
# runtime/models/gemma-4-e4b-it-4bit). When that folder holds no .gguf, a demo model with
# random weights is made in runtime/models/demo-random-weights and started instead.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build-release"
RUNTIME="$BUILD/runtime"
DEMO_LABEL="Demo model (random weights)"

bash "$ROOT/scripts/build.sh" release KestraneBackend kestrane_web make_test_model

# The model folder the backend will use: the last --model on the command line, else MODEL.
model="${MODEL:-}"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    --model) if ((i + 1 < ${#args[@]})); then model="${args[$((i + 1))]}"; fi ;;
    --model=*) model="${args[$i]#--model=}" ;;
  esac
done
model="${model:-$RUNTIME/models/gemma-4-e4b-it-4bit}"

has_gguf() {
  [ -d "$1" ] && compgen -G "$1/*.gguf" >/dev/null
}

# The backend runs inside the runtime folder, so the model folder is passed as an absolute
# path through MODEL (any --model argument is taken out).
model=$(realpath -m -- "$model")
filtered=()
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    --model) i=$((i + 1)) ;;
    --model=*) ;;
    *) filtered+=("${args[$i]}") ;;
  esac
done
args=("${filtered[@]+"${filtered[@]}"}")

if has_gguf "$model"; then
  export MODEL="$model"
else
  demo="$RUNTIME/models/demo-random-weights"
  if ! has_gguf "$demo"; then
    "$BUILD/tools/make_test_model/make_test_model" --preset tiny --out "$demo"
  fi
  cat >&2 <<EOF
run: no Gemma 4 model (.gguf) in $model
run: starting the demo model instead: random weights, so its answers are noise.
run: to use a real model, put a Gemma 4 GGUF (for example gemma-4-E4B-it-Q4_0.gguf) in a
run: folder of its own and start with:  MODEL=/path/to/that/folder bash scripts/run.sh
run: (or: bash scripts/run.sh --model /path/to/that/folder)
EOF
  export MODEL="$demo" MODEL_LABEL="$DEMO_LABEL"
fi

mkdir -p "$RUNTIME"
cd "$RUNTIME"
exec ./KestraneBackend "${args[@]+"${args[@]}"}"
