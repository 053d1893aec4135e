#!/usr/bin/env bash
# Sets up, builds and runs every test. Extra arguments go to ctest (e.g. -L store).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/scripts/build.sh" default
cd "$ROOT/build"
ctest --output-on-failure --no-tests=error --timeout 300 -j "$(nproc)" "$@"
