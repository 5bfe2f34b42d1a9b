# Shared by the HTTP benchmarks (source it): checks the tools, starts quillon-server on a free port
# with its store and folders in a temporary folder, and stops it on exit.
#
#   start_server SERVER [VAR=value ...]    sets $port and $pid; the folder is $work

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true' EXIT

start_server() {
  local server="$1"
  shift
  [ -x "$server" ] || { echo "build quillon-server first: $server is missing" >&2; exit 1; }
  env GENEALOGY_DB_PATH="$work/store.sqlite3" GENEALOGY_UPLOAD_DIR="$work/uploads" \
    GENEALOGY_DOWNLOADS_DIR="$work/downloads" "$@" \
    "$server" --host 127.0.0.1 --port 0 >"$work/log" 2>&1 &
  pid=$!
  port=""
  for _ in $(seq 1 100); do
    port="$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/log")"
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "quillon-server did not start:" >&2; cat "$work/log" >&2; exit 1; }
}

stop_server() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
}
