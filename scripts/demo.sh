#!/usr/bin/env bash
# Quillon without provider keys. Builds the programs, starts local stand-ins for every outside service
# of a research run (quillon-stand-ins: the three language-model providers, the newspaper search, the
# research wiki, the place geocoder and a few archive pages, all on 127.0.0.1, answering with the
# canned samples of tests/demo/), then the web service pointed at them on http://127.0.0.1:8000/.
# The service keeps its store in a temporary folder that is removed when it stops, and the page says
# on every screen that the answers are samples, not research.
#
#   ./scripts/demo.sh [quillon-server arguments, e.g. --port 8080]
#   ./scripts/demo.sh --cli research run --gedcom tests/fixtures/gedcom/margaret_doyle.ged \
#       --person @I1@ --question "When did Margaret come to Boston?" --out demo-report
#
# Sign in with GENEALOGY_ADMIN_CODE when it is set (10 characters); otherwise a new code is made and
# printed. QUILLON_NO_BUILD=1 skips the build (the browser test runs it after building).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${QUILLON_BUILD_DIR:-build}

if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

if [ "${1:-}" != "--cli" ] && [ -n "${GENEALOGY_ADMIN_CODE:-}" ] && [ ${#GENEALOGY_ADMIN_CODE} -ne 10 ]; then
  echo "demo: GENEALOGY_ADMIN_CODE must be exactly 10 characters (or leave it unset for a new code)" >&2
  exit 2
fi

if [ -z "${QUILLON_NO_BUILD:-}" ]; then
  scripts/build.sh --target quillon-server quillon quillon-stand-ins
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-demo.XXXXXX")
stand_ins_pid=""
child_pid=""
cleanup() {
  for pid in "$child_pid" "$stand_ins_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The stand-ins print NAME=value settings, then "ready".
"$BUILD_DIR/tests/demo/quillon-stand-ins" --data tests/demo >"$work/settings" &
stand_ins_pid=$!
for _ in $(seq 200); do
  grep -qx ready "$work/settings" && break
  if ! kill -0 "$stand_ins_pid" 2>/dev/null; then
    echo "demo: the stand-ins did not start (see above)" >&2
    exit 1
  fi
  sleep 0.05
done
grep -qx ready "$work/settings" || { echo "demo: the stand-ins did not answer in time" >&2; exit 1; }
while IFS='=' read -r name value; do
  case $name in
    QUILLON_* | GEMINI_API_KEY | ANTHROPIC_API_KEY | OPENAI_API_KEY) export "$name=$value" ;;
  esac
done <"$work/settings"

if [ "${1:-}" = "--cli" ]; then
  shift
  echo "-> quillon $* (against the stand-ins: the answers are canned samples, not research)"
  "$BUILD_DIR/apps/quillon" "$@" &
  child_pid=$!
  status=0
  wait "$child_pid" || status=$?
  child_pid=""
  exit "$status"
fi

export GENEALOGY_DB_PATH="$work/user_data.sqlite3"
export GENEALOGY_UPLOAD_DIR="$work/uploads"
export GENEALOGY_DOWNLOADS_DIR="$work/downloads"
if [ -z "${GENEALOGY_ADMIN_CODE:-}" ]; then
  code=""
  while [ ${#code} -lt 10 ]; do code+=$(head -c 64 /dev/urandom | LC_ALL=C tr -dc 'A-Z0-9'); done
  export GENEALOGY_ADMIN_CODE=${code:0:10}
fi
cat <<EOF
-> Quillon demo: the AI providers, public sources and map service are local stand-ins whose
   answers are canned samples (written for tests/fixtures/gedcom/margaret_doyle.ged), not research.
   Sign in with the account code $GENEALOGY_ADMIN_CODE, upload that sample tree and research
   Margaret Doyle. Nothing is kept: the demo's store is removed when it stops (Ctrl-C).
EOF
"$BUILD_DIR/apps/quillon-server" "$@" &
child_pid=$!
status=0
wait "$child_pid" || status=$?
child_pid=""
exit "$status"
