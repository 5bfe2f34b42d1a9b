#!/usr/bin/env bash
# Times `quillon access export` against mdbtools' `mdb-export` on the same file and table, each run
# RUNS times each (default 50) in one go; prints the wall and CPU time per run and the row count.
# Usage: bench/access_export.sh BUILD_DIR FILE TABLE [RUNS]
#   e.g. bench/access_export.sh build ../shared/testdata/access/ace-v2016-longtext.accdb Table1
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 BUILD_DIR FILE TABLE [RUNS]" >&2
  exit 2
fi
build=$1 file=$2 table=$3 runs=${4:-50}
quillon="$build/apps/quillon"
[ -x "$quillon" ] || { echo "no $quillon: build first" >&2; exit 1; }
command -v mdb-export >/dev/null || { echo "mdb-export not installed (scripts/install-deps.sh installs mdbtools)" >&2; exit 1; }
[ -f "$file" ] || { echo "no such file: $file" >&2; exit 1; }

# Wall and CPU milliseconds per run, over $runs runs of the command (output discarded): a whole
# process each time, as a user runs it.
per_run() {
  local t
  t=$( { TIMEFORMAT='%R %U %S'; time (for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1; done); } 2>&1 | tail -1)
  echo "$t" | awk -v n="$runs" '{printf "%.2f %.2f\n", $1 * 1000 / n, ($2 + $3) * 1000 / n}'
}
rows=$("$quillon" access export "$file" "$table" | tail -n +2 | wc -l)
echo "file: $file, table: $table, $rows rows; load: $(uptime | sed 's/.*load average: //')"
read -r qw qc <<<"$(per_run "$quillon" access export "$file" "$table")"
read -r mw mc <<<"$(per_run mdb-export "$file" "$table")"
printf "quillon access export  %8.2f ms wall  %8.2f ms CPU per run\n" "$qw" "$qc"
printf "mdb-export             %8.2f ms wall  %8.2f ms CPU per run\n" "$mw" "$mc"
awk -v q="$qc" -v m="$mc" 'BEGIN { if (q <= m) print "target (at least as fast as mdb-export, by CPU): met"; else print "target (at least as fast as mdb-export, by CPU): NOT met" }'
