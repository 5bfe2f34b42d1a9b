#!/usr/bin/env bash
# Builds everything and runs every test (labels unit, integration, e2e, browser).
# Extra arguments go to ctest (e.g. -L unit, -R Gedcom).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
cd "${QUILLON_BUILD_DIR:-build}"
ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"
