#!/usr/bin/env bash
# Installs every Debian package Quillon needs to build, test and benchmark, and the npm packages the
# browser interface vendors. Idempotent and quiet: apt-get runs only for what is missing, and
# `apt-get update` at most once per call.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev sqlite3
  zlib1g-dev libpcre2-dev libzip-dev libutf8proc-dev libssl-dev libhowardhinnant-date-dev tzdata
  libspdlog-dev libfmt-dev libcli11-dev libgumbo-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  wrk curl unzip zip ccache clang-format python3
  chromium
  # Test and benchmark peer only: the Access reader's tests and bench/access_export.sh compare our
  # reader with mdbtools' mdb-tables, mdb-count and mdb-export. The product never calls it.
  mdbtools
)
# Node.js drives the browser tests and installs the interface's libraries; a machine that already
# has a node (for example from another package source) keeps it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "-> installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
    $SUDO apt-get update -qq >/dev/null
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi
