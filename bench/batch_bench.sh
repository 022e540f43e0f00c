#!/usr/bin/env bash
# pooledhap-batch against a shell loop over the console tool, on two sets
# of 64 small data sets:
#   equal  64 copies of examples/five-pools (3 loci, 5 pools; about 125 000
#          iterations each), so every data set costs the same;
#   drawn  64 data sets from the project's generator (seeds 1 to 64, 4 loci,
#          30 pools of 100), whose refinements range from a few hundred
#          iterations to hundreds of thousands: the longest one bounds any
#          parallel run.
#
#   bench/batch_bench.sh [BUILD_DIR] [CPU_LIST]
#
# BUILD_DIR defaults to build; CPU_LIST (e.g. 0,1) pins both commands to
# those cores with taskset. C is the number of cores the commands may use.
# Each command is timed as a whole process (wall clock) ROUNDS times
# (default 3) and the fastest run counts. The goal: pooledhap-batch with its
# default threads at least 0.6 * C times as fast as the loop.
#
# Every run is checked: a run that fails (a status other than 0, or 1 for
# data sets the method refuses), a summary without a row for every data set,
# or a batch run that refuses other data sets than the loop, stops the
# benchmark with a message and exit status 1.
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
fail() { echo "batch_bench.sh: $*" >&2; exit 1; }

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

# The console tool on every data set of the set, one after the other; the
# data sets it refused ("Quabb FALSE!", status 1) are listed in loop.refused.
loop() {
  : >"$work/$set.loop-refused"
  for d in "$work/$set"/*/; do
    local status=0
    (cd "$d" && "${pin[@]}" "$tool" <keys >"$work/console.out") || status=$?
    case $status in
      0) ;;
      1) grep -qx "Quabb FALSE!" "$work/console.out" ||
           fail "pooledhap failed in $d: $(tail -n 1 "$work/console.out")"
         basename "$d" >>"$work/$set.loop-refused" ;;
      *) fail "pooledhap ended with status $status in $d" ;;
    esac
  done
}

# pooledhap-batch on the whole set, its summary in $set.summary.tsv.
run_batch() {
  local status=0
  rm -f "$work/$set.summary.tsv"
  "${pin[@]}" "$batch" --quiet --method maxent --summary "$work/$set.summary.tsv" \
    "$work/$set"/*/ >/dev/null 2>"$work/batch.err" || status=$?
  [ "$status" -le 1 ] || fail "pooledhap-batch ended with status $status on $set: $(head -n 3 "$work/batch.err")"
  [ -f "$work/$set.summary.tsv" ] || fail "pooledhap-batch wrote no summary on $set"
  # Status 1 only for data sets the method refuses, the same as the loop's.
  awk -F'\t' 'NR == 1 { for (k = 1; k <= NF; k++) c[$k] = k; next }
    $c["status"] != "ok" && $c["status"] != "refused" { print "error: " $0; next }
    $c["status"] == "refused" { n = split($c["folder"], p, "/"); print p[n - 1] }' \
    "$work/$set.summary.tsv" >"$work/$set.batch-refused"
  ! grep -q "^error: " "$work/$set.batch-refused" ||
    fail "pooledhap-batch failed on $set: $(grep -m 1 "^error: " "$work/$set.batch-refused")"
  [ "$(($(wc -l <"$work/$set.summary.tsv") - 1))" -eq 64 ] ||
    fail "the summary of $set holds $(($(wc -l <"$work/$set.summary.tsv") - 1)) rows, not 64"
  [ "$status" -eq 0 ] || [ -s "$work/$set.batch-refused" ] ||
    fail "pooledhap-batch ended with status 1 on $set, yet refused nothing"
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

echo "load average before: $(cut -d ' ' -f 1-3 /proc/loadavg)"
for set in equal drawn; do
  # Each run checks itself; the times are read from files, as a function
  # that fails inside $( ) would not stop the script.
  fastest loop >"$work/loop.s"
  fastest run_batch >"$work/batch.s"
  loop_s=$(cat "$work/loop.s")
  batch_s=$(cat "$work/batch.s")
  cmp -s <(sort "$work/$set.loop-refused") <(sort "$work/$set.batch-refused") ||
    fail "on $set the loop refused $(paste -sd, "$work/$set.loop-refused"), pooledhap-batch $(paste -sd, "$work/$set.batch-refused")"
  read -r sets total longest < <(awk -F'\t' 'NR == 1 { for (k = 1; k <= NF; k++) c[$k] = k; next }
    { n++; t += $c["seconds"]; if ($c["seconds"] > m) m = $c["seconds"] }
    END { printf "%d %.3f %.3f\n", n, t, m }' "$work/$set.summary.tsv")
  awk -v set="$set" -v c="$cores" -v l="$loop_s" -v b="$batch_s" -v n="$sets" -v t="$total" \
    -v m="$longest" -v r="$(wc -l <"$work/$set.batch-refused")" 'BEGIN {
    ratio = l / b; goal = 0.6 * c
    printf "%s, %d cores: loop %.3f s, pooledhap-batch %.3f s, %.1f times as fast (goal %.1f): %s\n",
      set, c, l, b, ratio, goal, ((ratio >= goal) ? "met" : "NOT met")
    printf "  %d data sets (%d refused by both), %.3f s of estimates in all, the longest %.3f s\n",
      n, r, t, m
  }'
done
echo "load average after: $(cut -d ' ' -f 1-3 /proc/loadavg)"
