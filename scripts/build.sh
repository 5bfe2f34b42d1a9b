#!/usr/bin/env bash
# Installs what is missing, then configures and builds Quillon into ./build (Ninja).
# Usage: scripts/build.sh [extra cmake --build arguments, e.g. --target quillon-server]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/setup-web.sh
BUILD_DIR=${QUILLON_BUILD_DIR:-build}
# Lets ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# QUILLON_WERROR=ON (as CI sets it) makes every warning an error; it is off otherwise.
werror=()
if [ -n "${QUILLON_WERROR:-}" ]; then werror=(-DQUILLON_WERROR="$QUILLON_WERROR"); fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${werror[@]}" >/dev/null
elif [ ${#werror[@]} -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" "${werror[@]}" >/dev/null
fi
cmake --build "$BUILD_DIR" "$@"
