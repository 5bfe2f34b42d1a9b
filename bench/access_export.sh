#!/usr/bin/env bash
# Times `quillon access export` against mdbtools' `mdb-export` on the same file and table, each run
# several times in one go; prints the best wall and CPU time of each and the row count.
# Usage: bench/access_export.sh BUILD_DIR FILE TABLE [RUNS]
#   e.g. bench/access_export.sh build ../shared/testdata/access/ace-v2016-longtext.accdb Table1
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 BUILD_DIR FILE TABLE [RUNS]" >&2
  exit 2
fi
build=$1 file=$2 table=$3 runs=${4:-5}
quillon="$build/apps/quillon"
[ -x "$quillon" ] || { echo "no $quillon: build first" >&2; exit 1; }
command -v mdb-export >/dev/null || { echo "mdb-export not installed (scripts/install-deps.sh installs mdbtools)" >&2; exit 1; }
[ -f "$file" ] || { echo "no such file: $file" >&2; exit 1; }

best() {  # best wall and CPU seconds of $runs runs of the command, output discarded
  local best_wall=999999 best_cpu=999999
  for _ in $(seq "$runs"); do
    local t
    t=$( { /usr/bin/env time -f "%e %U %S" "$@" >/dev/null 2>/dev/null; } 2>&1 | tail -1)
    read -r wall user sys <<<"$t"
    best_wall=$(echo "$wall $best_wall" | awk '{print ($1 < $2) ? $1 : $2}')
    best_cpu=$(echo "$user $sys $best_cpu" | awk '{c=$1+$2; print (c < $3) ? c : $3}')
  done
  echo "$best_wall $best_cpu"
}
rows=$("$quillon" access export "$file" "$table" | tail -n +2 | wc -l)
echo "file: $file, table: $table, $rows rows; load: $(uptime | sed 's/.*load average: //')"
read -r qw qc <<<"$(best "$quillon" access export "$file" "$table")"
read -r mw mc <<<"$(best mdb-export "$file" "$table")"
printf "quillon access export  %6.2f s wall  %6.2f s CPU\n" "$qw" "$qc"
printf "mdb-export             %6.2f s wall  %6.2f s CPU\n" "$mw" "$mc"
awk -v q="$qc" -v m="$mc" 'BEGIN { if (q <= m) print "target (at least as fast as mdb-export, by CPU): met"; else print "target (at least as fast as mdb-export, by CPU): NOT met" }'
