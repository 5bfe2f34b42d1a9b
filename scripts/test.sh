#!/usr/bin/env bash
# Builds everything and runs every test (labels unit, integration, e2e, browser, slow, corpus).
# Extra arguments go to ctest (e.g. -L unit, -R Gedcom).
#
# Tests labelled `corpus` read the real-file corpus (QUILLON_TESTDATA, by default ../shared/testdata
# beside the checkout). Without it they are left out; under CI=true they run and fail, since CI must
# test the real files. The closing line counts every test that did not pass: failures, skipped tests
# (GoogleTest skips, browser sub-tests that skipped inside a passing file) and the corpus tests not
# run, with the skipped ones named above it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/build.sh
cd "${QUILLON_BUILD_DIR:-build}"
testdata=${QUILLON_TESTDATA:-$(sed -n 's/^QUILLON_TESTDATA:PATH=//p' CMakeCache.txt)}
skip=()
if [ ! -d "$testdata" ] && [ "${CI:-}" != "true" ]; then
  skip=(-LE corpus)
fi
report="$PWD/Testing/quillon-junit.xml"
rm -f "$report"
status=0
ctest --output-on-failure --timeout 600 -j "$(nproc)" --output-junit "$report" "${skip[@]}" "$@" || status=$?
not_run=0
if [ ${#skip[@]} -gt 0 ]; then
  not_run=$(ctest -N -L corpus "$@" | sed -n 's/^Total Tests: //p')
fi
echo
python3 "$root/scripts/test-summary.py" "$report" --corpus-not-run "${not_run:-0}" --testdata "$testdata"
exit $status
