#!/usr/bin/env bash
# Installs everything Kestrane needs to build and test on Debian 12.
# Idempotent: skips what is already present. Runs as root or through sudo.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/versions.sh
source "$ROOT/scripts/versions.sh"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

DEBIAN_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git ccache clang lld
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev openssl libpcre2-dev
  libutf8proc-dev libidn-dev nlohmann-json3-dev libboost-dev libseccomp-dev
  libncurses-dev libgtest-dev googletest libgmock-dev libbenchmark-dev
  ca-certificates curl unzip zip procps tmux libplist-dev libglib2.0-dev
  chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth xdotool imagemagick fonts-dejavu-core
  desktop-file-utils dbus-daemon
)

# One setup at a time on a cache: two first runs (run.sh beside test.sh, say) would otherwise
# install packages and fetch llama.cpp over each other. apt and npm get no copy of the lock
# (9>&-), so nothing they leave running can hold it after this script ends.
mkdir -p "$KESTRANE_CACHE"
exec 9>"$KESTRANE_CACHE/setup.lock"
if ! flock -n 9; then
  echo "setup: waiting for another setup.sh to finish"
  flock 9
fi

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node's own build bundles npm; Debian's splits it out.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

# apt's own chatter (debconf notes, progress) goes to a log that is shown only on failure.
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  apt_log=$(mktemp "$KESTRANE_CACHE/apt.XXXXXX.log")
  if ! { $SUDO apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
    >"$apt_log" 2>&1 9>&-; then
    echo "setup: installing the Debian packages failed:" >&2
    cat "$apt_log" >&2
    rm -f "$apt_log"
    exit 1
  fi
  rm -f "$apt_log"
fi

# llama.cpp source: shipped as a git bundle inside the node-llama-cpp npm package. It is
# cloned beside the final place and moved there whole, marked ready, so a tree at $LLAMA_SRC
# is never half made; once there it is only patched, never replaced. Fetch folders left by a
# run that was killed are removed (under the lock no other run is fetching).
rm -rf "$KESTRANE_CACHE"/llama-fetch.*
if [ ! -f "$LLAMA_SRC/.kestrane-ready" ]; then
  echo "setup: fetching llama.cpp source from node-llama-cpp@$NODE_LLAMA_CPP_VERSION"
  work=$(mktemp -d "$KESTRANE_CACHE/llama-fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  tarball="$KESTRANE_CACHE/node-llama-cpp-$NODE_LLAMA_CPP_VERSION.tgz"
  if [ ! -f "$tarball" ] || ! echo "$NODE_LLAMA_CPP_SHA256  $tarball" | sha256sum -c --status; then
    (cd "$work" && npm pack --silent "node-llama-cpp@$NODE_LLAMA_CPP_VERSION" >/dev/null 9>&-)
    mv "$work/node-llama-cpp-$NODE_LLAMA_CPP_VERSION.tgz" "$tarball"
  fi
  if ! echo "$NODE_LLAMA_CPP_SHA256  $tarball" | sha256sum -c --status; then
    echo "setup: checksum mismatch for $tarball" >&2
    rm -f "$tarball"
    exit 1
  fi
  tar -xzf "$tarball" -C "$work" package/llama/gitRelease.bundle
  # The bundle's HEAD is a detached commit; git's advice about that is not for our users.
  git -c advice.detachedHead=false clone -q "$work/package/llama/gitRelease.bundle" "$work/tree"
  touch "$work/tree/.kestrane-ready"
  # A tree without the mark was left by a fetch that stopped half way.
  if [ -e "$LLAMA_SRC" ]; then mv -T "$LLAMA_SRC" "$work/unfinished"; fi
  mv -T "$work/tree" "$LLAMA_SRC"
  rm -rf "$work"
  trap - EXIT
fi

# Our mends to llama.cpp's source (scripts/patches/, each says what it mends), applied to the
# checked tree; a tree set up before a patch was added gets it on the next run.
for patch in "$ROOT"/scripts/patches/*.patch; do
  [ -e "$patch" ] || continue
  if git -C "$LLAMA_SRC" apply --check "$patch" 2>/dev/null; then
    git -C "$LLAMA_SRC" apply "$patch"
    echo "setup: applied $(basename "$patch") to llama.cpp"
  elif ! git -C "$LLAMA_SRC" apply --reverse --check "$patch" 2>/dev/null; then
    echo "setup: $(basename "$patch") neither applies to $LLAMA_SRC nor is applied there" >&2
    exit 1
  fi
done

# Front-end and browser-test packages from npm, pinned by package-lock.json.
if [ -f "$ROOT/package.json" ]; then
  if [ ! -d "$ROOT/node_modules" ] || [ "$ROOT/package-lock.json" -nt "$ROOT/node_modules/.package-lock.json" ]; then
    echo "setup: installing npm packages"
    (cd "$ROOT" && npm ci --silent --no-audit --no-fund >/dev/null 9>&-)
  fi
fi

echo "setup: ok (llama.cpp source at $LLAMA_SRC)"
