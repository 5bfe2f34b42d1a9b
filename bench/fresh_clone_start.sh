#!/usr/bin/env bash
# A newcomer's first start: clones the repository into a temporary folder, runs the README's
# `./scripts/run.sh` there and measures the time until GET /health answers. Then prints the CPU
# time the start took (on a busy machine the fairer figure: on an idle two-core machine the wall
# time is about half of it) and the number of build steps.
#
#   bench/fresh_clone_start.sh [--cold] [--all]
#
# --cold  starts from an empty compiler cache (a temporary CCACHE_DIR), as a fresh machine does;
#         otherwise the machine's shared ccache serves what it already holds.
# --all   then builds the rest (the tests, as scripts/test.sh does) and reports its steps and CPU time.
# The clone is removed at the end. Commits only: uncommitted changes are not in the clone.
set -euo pipefail
cold=0
all=0
for arg in "$@"; do
  case $arg in
    --cold) cold=1 ;;
    --all) all=1 ;;
    *) echo "usage: bench/fresh_clone_start.sh [--cold] [--all]" >&2; exit 2 ;;
  esac
done
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-fresh.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    for pid in $(pgrep -P "$server_pid"); do kill "$pid" 2>/dev/null || true; done
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

git clone --quiet "file://$source_dir" "$work/quillon"
if [ "$cold" = 1 ]; then export CCACHE_DIR="$work/ccache"; fi
cd "$work/quillon"
echo "== ./scripts/run.sh --port 0 in a fresh clone ($(git rev-parse --short HEAD))$([ "$cold" = 1 ] && echo ', empty compiler cache')"
uptime

start=$(date +%s.%N)
/usr/bin/time -f "%U %S" -o "$work/start.cpu" ./scripts/run.sh --port 0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=""
while kill -0 "$server_pid" 2>/dev/null; do
  port=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.out")
  if [ -n "$port" ] && curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1; then break; fi
  sleep 0.5
done
end=$(date +%s.%N)
if [ -z "$port" ]; then
  echo "run.sh stopped before the service answered:" >&2
  tail -20 "$work/server.err" >&2
  exit 1
fi
# /usr/bin/time waits on run.sh (which became quillon-server); stop the server itself.
for pid in $(pgrep -P "$server_pid"); do kill -INT "$pid" 2>/dev/null || true; done
wait "$server_pid" || true
server_pid=""
read -r user sys <"$work/start.cpu"
steps=$(ninja -C build -t commands quillon-server quillon | wc -l)
awk -v w="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" -v c="$user" -v d="$sys" -v n="$steps" \
  'BEGIN { printf "time to /health: %.0f s wall; build and start %.0f s CPU (%d build steps: quillon-server and quillon)\n", w, c + d, n }' 
uptime

if [ "$all" = 1 ]; then
  echo "== the rest of scripts/test.sh's build (the tests)"
  rest=$(ninja -C build -t commands | wc -l)
  /usr/bin/time -f "%e %U %S" -o "$work/all.cpu" scripts/build.sh >/dev/null
  read -r wall user sys <"$work/all.cpu"
  awk -v n="$rest" -v w="$wall" -v c="$user" -v d="$sys" \
    'BEGIN { printf "whole build: %d steps; the tests added %.0f s wall, %.0f s CPU\n", n, w, c + d }' 
  uptime
fi
