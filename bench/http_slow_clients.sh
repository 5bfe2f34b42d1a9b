#!/usr/bin/env bash
# /health and a signed-in /api/session under wrk while 2,000 slow connections stay open.
#
#   bench/http_slow_clients.sh [BUILD_DIR]        (default: build)
#
# Starts quillon-server on a free port with a temporary store, signs in, opens 2,000 connections
# that send their headers a line every 5 s and never finish them (bench/slow_clients.py, from 8
# loopback addresses so that no address passes the per-address cap; a connection the server ends
# is reopened at once), then runs `wrk -t2 -c50` against GET /health and GET /api/session (bearer
# token). Prints the requests/second of both and how many slow connections were open. BENCH_DURATION
# (default 10s) sets each wrk run; SLOW_CONNECTIONS (default 2000) the slow connections.
set -euo pipefail

BUILD_DIR="${1:-build}"
SERVER="$BUILD_DIR/apps/quillon-server"
DURATION="${BENCH_DURATION:-10s}"
SLOW="${SLOW_CONNECTIONS:-2000}"
HERE="$(cd "$(dirname "$0")" && pwd)"

ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"

. "$(dirname "$0")/server_lib.sh"
trap 'kill "${slow_pid:-}" 2>/dev/null || true; rm -rf "$work"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true' EXIT
start_server "$SERVER" GENEALOGY_ADMIN_CODE=BENCHADMIN

token="$(curl -s -H 'Content-Type: application/json' -d '{"account_code": "BENCHADMIN"}' \
  "http://127.0.0.1:$port/api/account/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["session_token"])')"

seconds="${DURATION%s}"
python3 "$HERE/slow_clients.py" --port "$port" --connections "$SLOW" --duration $((2 * seconds + 15)) \
  >"$work/slow" 2>&1 &
slow_pid=$!
sleep 5
echo "slow connections: $(tail -n 1 "$work/slow")"

echo "== wrk -t2 -c50 -d$DURATION /health with $SLOW slow connections"
out="$(wrk -t2 -c50 -d"$DURATION" "http://127.0.0.1:$port/health")"
echo "$out"
health="$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
echo "slow connections: $(tail -n 1 "$work/slow")"

echo "== wrk -t2 -c50 -d$DURATION /api/session (signed in) with $SLOW slow connections"
out="$(wrk -t2 -c50 -d"$DURATION" -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/session")"
echo "$out"
session="$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
echo "slow connections: $(tail -n 1 "$work/slow")"

echo
echo "GET /health: $health requests/second; GET /api/session: $session requests/second ($SLOW slow connections)"
