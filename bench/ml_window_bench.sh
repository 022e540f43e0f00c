#!/usr/bin/env bash
# The likelihood fit along a synthetic chromosome (bench/gen_chromosome: 50
# pools of 50, read depths 20 to 80) at each window size, one core, windows
# side by side (step = window): per window the processor time, the mean and
# largest iteration count, how the fits stopped, and the floor.
#
# The floor is the arithmetic the Newton iterations of the start kept cannot
# do without, priced at the machine's measured vector throughput
# (bench/primitives: one lane of an addition or multiplication, one exp):
# per iteration (and the first point) one value, gradient and Hessian of
# the 50 pools, each about 6 Mg^2 + 8/3 q^3 + 40 q^2 lane operations at
# q = W loci (Mg = q (q + 1) / 2 features; the Hessian's feature pairs
# dominate), 3 M^3 for J A J (M = Mg), and 2^W calls of exp. It leaves out
# the second start, the line search's extra values and the Newton solve,
# so it is a lower bound, not an estimate.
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
read -r exp_ns _ _ lane_ns _ <<<"$(taskset -c "$core" "$build/bench/primitives")"
echo "on $(nproc) cores, $(uptime | sed 's/.*load/load/'); exp ${exp_ns} ns, a vector lane ${lane_ns} ns"
for w in "${sizes[@]}"; do
  /usr/bin/time -f "%U" -o "$work/time" taskset -c "$core" "$batch" --vcf "$work/chr.vcf" \
    --pool-sizes "$work/sizes.txt" --window "$w" --method ml --quiet --threads 1 -o /dev/null \
    --summary "$work/summary$w.tsv" 2>"$work/err" || { echo "W=$w: the run failed:" >&2; cat "$work/err" >&2; }
  awk -F'\t' -v w="$w" -v t="$(tail -n 1 "$work/time")" -v lane="$lane_ns" -v ex="$exp_ns" '
    NR == 1 { for (c = 1; c <= NF; c++) col[$c] = c; next }
    { n++; i = $col["iterations"]; it += i; if (i > most) most = i; stop[$col["stop"]]++ }
    END {
      q = w; mg = q * (q + 1) / 2
      per = 50 * (6 * mg * mg + 8 / 3 * q * q * q + 40 * q * q) + 3 * mg * mg * mg
      floor = (it / n + 1) * (per * lane + 2 ^ w * ex) * 1e-6
      printf "W=%-2d %5d windows  %9.3f ms a window (floor %7.3f ms)  iterations: mean %6.1f, most %6d ",
             w, n, 1000 * t / n, floor, it / n, most
      for (s in stop) printf " %s %d", s, stop[s]
      printf "\n"
    }' "$work/summary$w.tsv"
done
