#!/usr/bin/env bash
# Times the command-line listing against loading alone and against an outside GEDCOM parser:
#   quillon gedcom totals FILE          (load and list)
#   quillon gedcom list --json FILE     (the same, plus the JSON of every kept individual)
#   the npm parse-gedcom parser on FILE (node; installed under BUILD/bench-npm from the pinned
#                                        bench/parse-gedcom/package-lock.json on first use)
# Usage: bench/gedcom_list.sh [BUILD_DIR] [FILE]   FILE defaults to bench/data/large.ged
# (python3 scripts/make-large-gedcom.py --output bench/data/large.ged). Prints the fastest of
# BENCH_RUNS (default 3) wall times. Targets: list --json within 1.3x of totals, and at least 20x
# faster than parse-gedcom.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
file=${2:-bench/data/large.ged}
runs=${BENCH_RUNS:-3}
quillon="$build/apps/quillon"
[ -x "$quillon" ] || { echo "build first: $quillon is missing" >&2; exit 2; }
[ -f "$file" ] || { echo "no $file: python3 scripts/make-large-gedcom.py --output $file" >&2; exit 2; }

npm_dir="$build/bench-npm"
if [ ! -f "$npm_dir/node_modules/parse-gedcom/package.json" ]; then
  mkdir -p "$npm_dir"
  cp bench/parse-gedcom/package.json bench/parse-gedcom/package-lock.json "$npm_dir/"
  (cd "$npm_dir" && npm ci --no-audit --no-fund >/dev/null)
fi
cat > "$npm_dir/parse.js" <<'JS'
// Parses a GEDCOM file with parse-gedcom and prints the milliseconds parse() took. Its strict
// tokenizer stops at the first line it cannot read, so such lines are left out beforehand (not
// timed; their number is printed).
const fs = require("fs");
const { parse, tokenize } = require("parse-gedcom");
const lines = fs.readFileSync(process.argv[2], "utf8").split(/\r\n|\r|\n/);
const readable = lines.filter((l) => { try { if (l.trim()) tokenize(l); return true; } catch (e) { return false; } });
const t0 = process.hrtime.bigint();
const tree = parse(readable.join("\n"));
const ms = Number(process.hrtime.bigint() - t0) / 1e6;
const people = tree.children.filter((n) => n.type === "INDI").length;
console.log(`${Math.round(ms)} ${people} ${lines.length - readable.length}`);
JS

# Fastest wall time of `runs` runs, in milliseconds; output goes to /dev/null.
fastest_ms() {
  local best=""
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    local ms=$(((t1 - t0) / 1000000))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

size_mb=$(($(stat -c %s "$file") / 1048576))
echo "file: $file ($size_mb MiB), fastest of $runs runs"
totals=$(fastest_ms "$quillon" gedcom totals "$file")
echo "quillon gedcom totals:       ${totals} ms"
listing=$(fastest_ms "$quillon" gedcom list --json "$file")
echo "quillon gedcom list --json:  ${listing} ms  ($(awk "BEGIN{printf \"%.2f\", $listing/$totals}")x totals; target <= 1.3x)"
read -r node_ms people skipped < <(node --max-old-space-size=8192 "$npm_dir/parse.js" "$file")
echo "npm parse-gedcom parse():    ${node_ms} ms  ($people individuals; $skipped unreadable lines left out," \
  "not timed; list --json is $(awk "BEGIN{printf \"%.1f\", $node_ms/$listing}")x faster; target >= 20x)"
