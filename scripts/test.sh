#!/usr/bin/env bash
# Builds everything and runs every test (labels unit, integration, e2e, browser, slow, corpus).
# Extra arguments go to ctest (e.g. -L unit, -R Gedcom).
#
# Tests labelled `corpus` read the real-file corpus (QUILLON_TESTDATA, by default ../shared/testdata
# beside the checkout). Without it they are left out and one line says so; under CI=true they run
# and fail, since CI must test the real files.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
cd "${QUILLON_BUILD_DIR:-build}"
testdata=${QUILLON_TESTDATA:-$(sed -n 's/^QUILLON_TESTDATA:PATH=//p' CMakeCache.txt)}
skip=()
if [ ! -d "$testdata" ] && [ "${CI:-}" != "true" ]; then
  skip=(-LE corpus)
fi
status=0
ctest --output-on-failure --timeout 600 -j "$(nproc)" "${skip[@]}" "$@" || status=$?
if [ ${#skip[@]} -gt 0 ]; then
  n=$(ctest -N -L corpus "$@" | sed -n 's/^Total Tests: //p')
  echo "${n:-0} tests of real files not run: set QUILLON_TESTDATA to the folder of real GEDCOM files" \
    "(now \"${testdata}\", which does not exist; see the README)."
fi
exit $status
