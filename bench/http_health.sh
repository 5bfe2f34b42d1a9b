#!/usr/bin/env bash
# GET /health throughput of quillon-server under wrk, then the same under load while 200 event streams
# stay open.
#
#   bench/http_health.sh [BUILD_DIR]        (default: build)
#
# Prints the requests/second wrk measured. Target on the 2-core reference machine: >= 40,000 with
# `wrk -t2 -c50 -d10s`. Needs `wrk` (Debian package, installed by scripts/install-deps.sh).
set -euo pipefail

BUILD_DIR="${1:-build}"
SERVER="$BUILD_DIR/apps/quillon-server"
STREAM_LOAD="$BUILD_DIR/bench/http_stream_load"
DURATION="${BENCH_DURATION:-10s}"

. "$(dirname "$0")/server_lib.sh"
start_server "$SERVER"

echo "== wrk -t2 -c50 -d$DURATION http://127.0.0.1:$port/health"
out="$(wrk -t2 -c50 -d"$DURATION" "http://127.0.0.1:$port/health")"
echo "$out"
rps="$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
stop_server
echo
echo "GET /health: $rps requests/second (target 40000)"

if [ -x "$STREAM_LOAD" ]; then
  echo
  echo "== wrk -t2 -c250 with 200 open event streams"
  "$STREAM_LOAD" --streams 200 --connections 250 --duration "$DURATION"
fi
