#!/usr/bin/env bash
# Builds the programs (quillon-server and the quillon command line, not the tests) and starts the web
# service on http://127.0.0.1:8000/ with its embedded SQLite store under ./data. Extra arguments go
# to quillon-server (e.g. --port 8080).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh --target quillon-server quillon
mkdir -p data
export GENEALOGY_DB_PATH=${GENEALOGY_DB_PATH:-$PWD/data/user_data.sqlite3}
export GENEALOGY_UPLOAD_DIR=${GENEALOGY_UPLOAD_DIR:-$PWD/data/uploads}
export GENEALOGY_DOWNLOADS_DIR=${GENEALOGY_DOWNLOADS_DIR:-$PWD/data/downloads}
# quillon-server listens on 127.0.0.1:8000 unless told otherwise (--port 8080, --host 0.0.0.0).
exec "${QUILLON_BUILD_DIR:-build}/apps/quillon-server" "$@"
