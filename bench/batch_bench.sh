#!/usr/bin/env bash
# pooledhap-batch against a shell loop over the console tool, on two sets
# of 64 small data sets:
#   equal  64 copies of examples/five-pools (3 loci, 5 pools; about 125 000
#          iterations each), so every data set costs the same;
#   drawn  64 data sets from the project's generator (4 loci, 30 pools of
#          100), whose refinements range from a few hundred iterations to
#          hundreds of thousands: the longest one bounds any parallel run.
#
#   bench/batch_bench.sh [BUILD_DIR] [CPU_LIST]
#
# BUILD_DIR defaults to build; CPU_LIST (e.g. 0,1) pins both commands to
# those cores with taskset. C is the number of cores the commands may use.
# Each command is timed as a whole process (wall clock) ROUNDS times
# (default 3) and the fastest run counts. The goal: pooledhap-batch with its
# default threads at least 0.6 * C times as fast as the loop.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cpus=${2:-}
rounds=${ROUNDS:-3}
tool=$(realpath "$build/pooledhap")
batch=$(realpath "$build/pooledhap-batch")
[ -x "$tool" ] && [ -x "$batch" ] || { echo "build $build first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for i in $(seq 1 64); do
  name=window-$(printf %02d "$i")
  mkdir -p "$work/equal/$name"
  cp examples/five-pools/para.txt examples/five-pools/real_data.txt examples/five-pools/keys \
    "$work/equal/$name/"
  python3 tools/gen_data.py --seed "$i" --loci 4 --pools 30 --size 100 \
    --out "$work/drawn/$name" >/dev/null
done

pin=()
if [ -n "$cpus" ]; then pin=(taskset -c "$cpus"); fi
cores=$("${pin[@]}" nproc)

loop() {
  for d in "$work/$set"/*/; do
    (cd "$d" && "${pin[@]}" "$tool" <keys >/dev/null) || true
  done
}
run_batch() {
  "${pin[@]}" "$batch" --quiet --summary "$work/summary.tsv" "$work/$set"/*/ >/dev/null 2>&1 || true
}

# The fastest of the rounds, in seconds.
fastest() {
  local best="" t0 t1 s
  for _ in $(seq 1 "$rounds"); do
    t0=$(date +%s.%N)
    "$@"
    t1=$(date +%s.%N)
    s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    best=$(awk -v a="$best" -v b="$s" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$best"
}

for set in equal drawn; do
  loop_s=$(fastest loop)
  batch_s=$(fastest run_batch)
  run_batch
  read -r sets total longest < <(awk -F'\t' 'NR > 1 { n++; t += $7; if ($7 > m) m = $7 }
    END { printf "%d %.3f %.3f\n", n, t, m }' "$work/summary.tsv")
  awk -v set="$set" -v c="$cores" -v l="$loop_s" -v b="$batch_s" -v n="$sets" -v t="$total" \
    -v m="$longest" 'BEGIN {
    ratio = l / b; goal = 0.6 * c
    printf "%s, %d cores: loop %.3f s, pooledhap-batch %.3f s, %.1f times as fast (goal %.1f): %s\n",
      set, c, l, b, ratio, goal, ((ratio >= goal) ? "met" : "NOT met")
    printf "  %d data sets, %.3f s of estimates in all, the longest %.3f s\n", n, t, m
  }'
done
