#!/usr/bin/env bash
# GET /api/session throughput of quillon-server for a signed-in client under wrk, beside GET /health
# on the same server in the same run, then while a second wrk floods the same endpoint with unknown
# session tokens.
#
#   bench/http_session.sh [BUILD_DIR]        (default: build; QUILLON_SERVER names another binary)
#
# Target: the signed-in figure is at least a quarter of /health's (the script prints the ratio).
set -euo pipefail

BUILD_DIR="${1:-build}"
SERVER="${QUILLON_SERVER:-$BUILD_DIR/apps/quillon-server}"
DURATION="${BENCH_DURATION:-10s}"
CODE="BENCHADM01"

command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
. "$(dirname "$0")/server_lib.sh"
start_server "$SERVER" GENEALOGY_ADMIN_CODE="$CODE"
base="http://127.0.0.1:$port"

token="$(curl -sf -H 'Content-Type: application/json' -d "{\"account_code\": \"$CODE\"}" \
  "$base/api/account/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["session_token"])')"
[ -n "$token" ] || { echo "sign-in failed" >&2; exit 1; }
curl -sf -H "Authorization: Bearer $token" "$base/api/session" | grep -q '"authenticated": *true' ||
  { echo "the session is not signed in" >&2; exit 1; }

rps_of() { awk '/Requests\/sec/ {print $2}'; }

echo "== wrk -t2 -c50 -d$DURATION $base/health"
health="$(wrk -t2 -c50 -d"$DURATION" "$base/health")"
echo "$health"

echo
echo "== wrk -t2 -c50 -d$DURATION $base/api/session (signed in)"
alone="$(wrk -t2 -c50 -d"$DURATION" -H "Authorization: Bearer $token" "$base/api/session")"
echo "$alone"

echo
echo "== the same while wrk -t1 -c50 sends unknown tokens"
wrk -t1 -c50 -d"$DURATION" -H "Authorization: Bearer not-a-session-$RANDOM" "$base/api/session" \
  >"$work/flood" 2>&1 &
flood=$!
mixed="$(wrk -t1 -c50 -d"$DURATION" -H "Authorization: Bearer $token" "$base/api/session")"
wait "$flood" || true
echo "$mixed"

stop_server
echo
echo "GET /health: $(echo "$health" | rps_of) requests/second"
echo "GET /api/session signed in: $(echo "$alone" | rps_of) requests/second" \
  "($(awk -v s="$(echo "$alone" | rps_of)" -v h="$(echo "$health" | rps_of)" \
      'BEGIN { printf "%.2f", s / h }') of /health; target 0.25)"
echo "GET /api/session signed in beside a flood of unknown tokens: $(echo "$mixed" | rps_of) requests/second" \
  "(flood: $(rps_of <"$work/flood") requests/second)"
