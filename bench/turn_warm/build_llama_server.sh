#!/usr/bin/env bash
# Builds llama-server from the same llama.cpp source and with the same optimisation as the
# backend's llama.cpp (the default preset: -O2, native CPU, no debug information), for the
# side-by-side figures of bench_turn_warm and bench/session/parity.py (llama-bench). Offline:
# no UI assets are fetched or built. As in the backend's build, ggml's AMX kernels stay off
# (cmake/KestraneDependencies.cmake); left on, the reference would run other matrix kernels.
#   bash bench/turn_warm/build_llama_server.sh [build folder]   (default: build/llama-server)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$ROOT/scripts/versions.sh"
out=${1:-$ROOT/build/llama-server}
no_amx="-mno-amx-tile -mno-amx-int8 -mno-amx-bf16"
export CCACHE_DIR="$KESTRANE_CACHE/ccache" CCACHE_MAXSIZE=5G
cmake -S "$LLAMA_SRC" -B "$out" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS="$no_amx" -DCMAKE_CXX_FLAGS="$no_amx" \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=ON -DGGML_CCACHE=OFF \
  -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_TESTS=OFF \
  -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF \
  -DLLAMA_OPENSSL=OFF -DLLAMA_LLGUIDANCE=OFF >/dev/null
cmake --build "$out" --target llama-server llama-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
echo "$out/bin/llama-server $out/bin/llama-bench"
