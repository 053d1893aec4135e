# Pinned third-party versions and the cache folder outside the checkout.
NODE_LLAMA_CPP_VERSION=3.21.1
NODE_LLAMA_CPP_SHA256=7a231d6bafa14142a1cbed9893d4ec5bc6041b2a5f5939a623accaab4203c11f
KESTRANE_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/kestrane"
LLAMA_SRC="$KESTRANE_CACHE/llama.cpp-node-$NODE_LLAMA_CPP_VERSION"
export KESTRANE_CACHE LLAMA_SRC
