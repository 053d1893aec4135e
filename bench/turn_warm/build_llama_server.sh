#!/usr/bin/env bash
# Builds llama.cpp's programs from the same source as the backend's, for the side-by-side
# figures of bench_turn_warm and bench/session/parity.py. Offline: no UI assets are fetched or
# built.
#   bash bench/turn_warm/build_llama_server.sh [build folder]             (default: build/llama-server)
#     llama-server and llama-bench with the backend's flags (in every preset but the sanitizer
#     ones): Release (-O3), native CPU, static libraries
#   bash bench/turn_warm/build_llama_server.sh --default [build folder]   (default: build/llama-default)
#     llama-bench and llama-quantize in llama.cpp's own Release build (its defaults: -O3,
#     native CPU, shared libraries)
# Both force-include cmake/ggml_tile_loadconfig.h, as the backend's build does: with GCC before
# 13.3, ggml's AMX kernels otherwise fault at -O3 (the header does nothing elsewhere).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$ROOT/scripts/versions.sh"
flavour=matched
if [ "${1:-}" = "--default" ]; then
  flavour=default
  shift
fi
tile_fix="-include $ROOT/cmake/ggml_tile_loadconfig.h"
if [ "$flavour" = default ]; then
  out=${1:-$ROOT/build/llama-default}
  flags=(-DCMAKE_BUILD_TYPE=Release)
  targets=(llama-bench llama-quantize)
else
  out=${1:-$ROOT/build/llama-server}
  flags=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=ON)
  targets=(llama-server llama-bench)
fi
export CCACHE_DIR="$KESTRANE_CACHE/ccache" CCACHE_MAXSIZE=5G
cmake -S "$LLAMA_SRC" -B "$out" -G Ninja "${flags[@]}" \
  -DCMAKE_C_FLAGS="$tile_fix" -DCMAKE_CXX_FLAGS="$tile_fix" \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DGGML_CCACHE=OFF \
  -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_TESTS=OFF \
  -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF \
  -DLLAMA_OPENSSL=OFF -DLLAMA_LLGUIDANCE=OFF >/dev/null
cmake --build "$out" --target "${targets[@]}" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
for t in "${targets[@]}"; do echo "$out/bin/$t"; done
