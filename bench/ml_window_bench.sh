#!/usr/bin/env bash
# The likelihood fit along a synthetic chromosome (bench/gen_chromosome: 50
# pools of 50, read depths 20 to 80) at each window size, one core, windows
# side by side (step = window): per window the processor time, the mean and
# largest iteration count and how the fits stopped.
#
#   bench/ml_window_bench.sh [BUILD_DIR] [SITES] [SIZES]
#
# SIZES defaults to "2 4 6 8 10 12"; SITES to 2400.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
sites=${2:-2400}
read -r -a sizes <<<"${3:-2 4 6 8 10 12}"
batch=$(realpath "$build/pooledhap-batch")
gen=$(realpath "$build/bench/gen_chromosome")
[ -x "$batch" ] && [ -x "$gen" ] || { echo "build $build first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$gen" "$sites" 50 50 1 "$work/chr.vcf" "$work/sizes.txt"
core=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')
for w in "${sizes[@]}"; do
  /usr/bin/time -f "%U" -o "$work/time" taskset -c "$core" "$batch" --vcf "$work/chr.vcf" \
    --pool-sizes "$work/sizes.txt" --window "$w" --method ml --quiet --threads 1 -o /dev/null \
    --summary "$work/summary$w.tsv" 2>"$work/err" || { echo "W=$w: the run failed:" >&2; cat "$work/err" >&2; }
  awk -F'\t' -v w="$w" -v t="$(tail -n 1 "$work/time")" '
    NR > 1 { n++; it += $3; if ($3 > most) most = $3; stop[$4]++ }
    END {
      printf "W=%-2d %5d windows  %9.3f ms a window  iterations: mean %6.1f, most %6d ", w, n,
             1000 * t / n, it / n, most
      for (s in stop) printf " %s %d", s, stop[s]
      printf "\n"
    }' "$work/summary$w.tsv"
done
