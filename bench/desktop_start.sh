#!/usr/bin/env bash
# Starts `quillon-desktop --no-window` on a fresh app-data folder, times start to the first answer of
# GET /api/desktop/status, then reads its resident memory after 3 s of idling. Repeats RUNS times
# (default 5), each on a new folder (a first start creates the local store).
# Usage: bench/desktop_start.sh [build-dir]   Targets: under 1 s to status, under 40 MB idle RSS.
set -euo pipefail
build=${1:-build}
prog="$build/apps/quillon-desktop"
[[ -x $prog ]] || { echo "build $prog first (scripts/build.sh --target quillon-desktop)" >&2; exit 1; }
runs=${RUNS:-5}
for ((i = 1; i <= runs; i++)); do
    data=$(mktemp -d)
    out=$(mktemp)
    start=$(date +%s%N)
    XDG_DATA_HOME=$data "$prog" --no-window >"$out" 2>/dev/null &
    pid=$!
    url=""
    answered=""
    while [[ -z $answered ]]; do
        if ! kill -0 "$pid" 2>/dev/null; then echo "quillon-desktop exited early" >&2; exit 1; fi
        [[ -z $url ]] && url=$(grep -o 'http://127.0.0.1:[0-9]*/' "$out" || true)
        if [[ -n $url ]] && curl -fsS -o /dev/null "${url}api/desktop/status"; then answered=1; else sleep 0.01; fi
    done
    ms=$((($(date +%s%N) - start) / 1000000))
    sleep 3
    rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    kill "$pid"
    wait "$pid" || true
    rm -rf "$data" "$out"
    echo "run $i: status answered after ${ms} ms; idle RSS $((rss_kb / 1024)) MB (${rss_kb} kB)"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
