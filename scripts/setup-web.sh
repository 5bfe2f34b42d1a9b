#!/usr/bin/env bash
# Installs the browser interface's npm packages (exact versions from package-lock.json) and copies
# the libraries the pages load into static/vendor/ (generated, not committed). Quiet and idempotent:
# `npm ci` runs only when the lock file changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v npm >/dev/null 2>&1; then
  echo "setup-web: npm is missing; run scripts/install-deps.sh first" >&2
  exit 1
fi

stamp=node_modules/.quillon-lock-stamp
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  echo "-> installing npm packages (npm ci)"
  # playwright-core drives the system's chromium; it never downloads a browser of its own.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null
  cp package-lock.json "$stamp"
fi

vendor=static/vendor
mkdir -p "$vendor/dompurify" "$vendor/leaflet/images"
copy() { cmp -s "$1" "$2" 2>/dev/null || cp "$1" "$2"; }
copy node_modules/dompurify/dist/purify.es.mjs "$vendor/dompurify/purify.es.mjs"
copy node_modules/dompurify/LICENSE "$vendor/dompurify/LICENSE"
copy node_modules/leaflet/dist/leaflet-src.esm.js "$vendor/leaflet/leaflet-src.esm.js"
copy node_modules/leaflet/dist/leaflet.css "$vendor/leaflet/leaflet.css"
copy node_modules/leaflet/LICENSE "$vendor/leaflet/LICENSE"
for f in node_modules/leaflet/dist/images/*.png; do copy "$f" "$vendor/leaflet/images/$(basename "$f")"; done
