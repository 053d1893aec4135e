#!/usr/bin/env bash
# Builds one libFuzzer target with clang + ASan/UBSan and runs it: scripts/fuzz.sh <fuzz_target> [seconds]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
target=${1:?usage: scripts/fuzz.sh <fuzz_target> [seconds]}
seconds=${2:-60}
bash "$ROOT/scripts/build.sh" fuzz "$target"
corpus="$ROOT/build-fuzz/corpus/$target"
mkdir -p "$corpus"
"$ROOT/build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 "$corpus"
