#!/bin/bash
# Merges the tables of a job array's tasks into one table each, with one
# header: OUTDIR/TABLE-I.tsv into OUTDIR/TABLE.tsv.
#   merge.sh OUTDIR regions   tasks' rows in task order (the regions' order)
#   merge.sh OUTDIR shards    all rows sorted by folder (a stable sort, so a
#                             folder's rows keep their order), as one run
#                             writes them
# A task without tables (beyond the region list) is passed over; a table
# that some tasks wrote and others did not stops the merge.
set -euo pipefail
[ $# -eq 2 ] && { [ "$2" = regions ] || [ "$2" = shards ]; } ||
  { echo "usage: merge.sh OUTDIR regions|shards" >&2; exit 2; }
out=$1 mode=$2
tasks=()
for f in "$out"/summary-*.tsv; do
  [ -e "$f" ] || { echo "merge.sh: no $out/summary-I.tsv: did the tasks run?" >&2; exit 1; }
  t=${f##*/summary-}
  tasks+=("${t%.tsv}")
done
mapfile -t tasks < <(printf '%s\n' "${tasks[@]}" | sort -n)
for table in haplotypes summary ld alleles windows; do
  [ -e "$out/$table-${tasks[0]}.tsv" ] || continue
  for t in "${tasks[@]}"; do
    [ -e "$out/$table-$t.tsv" ] || { echo "merge.sh: $out/$table-$t.tsv is missing" >&2; exit 1; }
  done
  tmp=$(mktemp "$out/.$table.XXXXXX")
  head -n 1 "$out/$table-${tasks[0]}.tsv" >"$tmp"
  if [ "$mode" = regions ]; then
    for t in "${tasks[@]}"; do tail -n +2 "$out/$table-$t.tsv"; done >>"$tmp"
  else
    for t in "${tasks[@]}"; do tail -n +2 "$out/$table-$t.tsv"; done |
      LC_ALL=C sort -s -t "$(printf '\t')" -k1,1 >>"$tmp"
  fi
  mv "$tmp" "$out/$table.tsv"
done
