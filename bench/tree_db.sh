#!/usr/bin/env bash
# The tree database benchmark, side by side in one run:
#   1. build/bench/tree_db_bench on a 150,000-person GEDCOM: conversion (wall, CPU, peak memory),
#      searches, and a refresh carrying work (targets: 3 s and 500 MB, 20 ms, 5 s);
#   2. `quillon tree import` against Gramps 5.1's command-line import (`gramps -C NAME -i FILE`) of the
#      same 9,000-person GEDCOM, by CPU time of the whole process (target: Gramps takes at least 200
#      times ours).
# Both files come from scripts/make-large-gedcom.py (git-ignored under bench/data/). Gramps is only a
# peer we measure against: this script installs Debian's `gramps` when it is missing (root only),
# the product never needs it.
# Usage: bench/tree_db.sh [BUILD_DIR] [--no-gramps]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build gramps=1
for a in "$@"; do
  case $a in
    --no-gramps) gramps=0 ;;
    --help | -h) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) build=$a ;;
  esac
done
bench="$build/bench/tree_db_bench" quillon="$build/apps/quillon"
for p in "$bench" "$quillon"; do
  [ -x "$p" ] || { echo "no $p: build it first (scripts/build.sh --target tree_db_bench quillon)" >&2; exit 1; }
done

large=bench/data/large.ged small=bench/data/tree-9000.ged
[ -f "$large" ] || scripts/make-large-gedcom.py --individuals 150000 --output "$large" >/dev/null
[ -f "$small" ] || scripts/make-large-gedcom.py --individuals 9000 --output "$small" >/dev/null

echo "load before: $(uptime | sed 's/.*load average: //') on $(nproc) cores"
echo "== 150,000 people: $large"
status=0
"$bench" "$large" || status=1

# CPU seconds (user + system, children included) of one whole command.
cpu_of() {
  local t
  t=$( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null 2>&1; } 2>&1 | tail -1)
  echo "$t" | awk '{printf "%.3f %.3f\n", $1, $2 + $3}'
}

echo "== 9,000 people: $small"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
read -r qw qc <<<"$(cpu_of "$quillon" tree import "$small" --db "$scratch/tree.sqlite3")"
printf "quillon tree import   %8.3f s wall  %8.3f s CPU\n" "$qw" "$qc"
if [ "$gramps" = 1 ]; then
  if ! command -v gramps >/dev/null; then
    if [ "$(id -u)" = 0 ]; then
      echo "installing Debian's gramps for the comparison (the product does not use it)"
      (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq gramps) >/dev/null
    else
      echo "gramps is not installed and this is not root: skipping the comparison (--no-gramps to silence)" >&2
      gramps=0
    fi
  fi
fi
if [ "$gramps" = 1 ]; then
  # A home of its own, so no Gramps settings or trees of the user's are read or touched.
  read -r gw gc <<<"$(GRAMPSHOME="$scratch/gramps" HOME="$scratch" cpu_of gramps -y -C bench -i "$small")"
  [ -d "$scratch/gramps" ] || { echo "gramps wrote no tree: the comparison failed" >&2; exit 1; }
  printf "gramps -C -i          %8.3f s wall  %8.3f s CPU (%s)\n" "$gw" "$gc" "Debian gramps $(dpkg-query -W -f='${Version}' gramps 2>/dev/null)"
  awk -v q="$qc" -v g="$gc" 'BEGIN {
    r = g / q
    printf "Gramps / quillon CPU: %.0f times (target at least 200): %s\n", r, (r >= 200 ? "met" : "NOT met")
    exit (r >= 200 ? 0 : 1) }' || status=1
fi
echo "load after: $(uptime | sed 's/.*load average: //')"
exit $status
