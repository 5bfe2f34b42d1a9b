#!/usr/bin/env bash
# Times a GEDCOM upload through quillon-server as a browser sends it and as a plain client does:
# POST /api/preview_ancestor with `Accept-Encoding: gzip, deflate, br, zstd` (what browsers offer)
# and without Accept-Encoding, on 127.0.0.1. Prints the fastest of BENCH_RUNS (default 3) runs and
# the bytes of each answer.
# Usage: bench/gedcom_upload.sh [BUILD_DIR] [FILE ...]   FILE defaults to bench/data/large.ged
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(bench/data/large.ged)
runs=${BENCH_RUNS:-3}
server="$build/apps/quillon-server"
[ -x "$server" ] || { echo "build first: $server is missing" >&2; exit 2; }

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
code=BENCHADMIN
GENEALOGY_ADMIN_CODE=$code GENEALOGY_DB_PATH="$work/db.sqlite3" GENEALOGY_UPLOAD_DIR="$work/uploads" \
  GENEALOGY_DOWNLOADS_DIR="$work/downloads" "$server" --port 0 >"$work/out.txt" 2>"$work/err.txt" &
pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/out.txt" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/.*listening on http:\/\/[^:]*:\([0-9]*\).*/\1/p' "$work/out.txt")
[ -n "$port" ] || { echo "the server did not start:" >&2; cat "$work/err.txt" >&2; exit 1; }
base="http://127.0.0.1:$port"
curl -s -c "$work/cookies" -H 'Content-Type: application/json' -d "{\"account_code\": \"$code\"}" \
  "$base/api/account/login" >/dev/null

# Fastest "seconds bytes" of `runs` uploads; extra arguments go to curl.
upload() {
  local file=$1
  shift
  local best="" best_line=""
  for _ in $(seq "$runs"); do
    local line
    line=$(curl -s -o /dev/null -b "$work/cookies" -F "file=@$file" -w '%{time_total} %{size_download} %{http_code}' \
      "$@" "$base/api/preview_ancestor")
    local status=${line##* }
    [ "$status" = 200 ] || { echo "upload of $file answered $status" >&2; exit 1; }
    local t=${line%% *}
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; best_line=$line; fi
  done
  echo "$best_line"
}

for f in "${files[@]}"; do
  echo "$f ($(($(stat -c %s "$f") / 1024)) KiB), fastest of $runs uploads:"
  read -r t b _ < <(upload "$f" -H 'Accept-Encoding: gzip, deflate, br, zstd')
  echo "  browser (Accept-Encoding: gzip, deflate, br, zstd): ${t} s, answer ${b} bytes"
  read -r t b _ < <(upload "$f" -H 'Accept-Encoding:')
  echo "  no Accept-Encoding:                                 ${t} s, answer ${b} bytes"
done
