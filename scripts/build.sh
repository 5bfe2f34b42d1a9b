#!/usr/bin/env bash
# Installs what is missing, then configures and builds Quillon into ./build (Ninja).
# Usage: scripts/build.sh [extra cmake --build arguments, e.g. --target quillon-server]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${QUILLON_BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" "$@"
