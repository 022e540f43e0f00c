#!/usr/bin/env bash
# How pooledhap-batch shares its threads between data sets of unequal cost:
# 30 data sets of 2 to 12 loci (every haplotype present, so none is refused
# at once) and one long one of 13 loci whose name sorts last. Each
# refinement stops after CAP iterations (default 20000) so that the costs
# are set by the loci.
#
#   bench/batch_schedule_bench.sh [BUILD_DIR] [THREADS]
#
# THREADS (default 4) is both --threads and the cores the runs are pinned
# to (taskset -c 0..THREADS-1). Reported, as medians of ROUNDS runs (default
# 3) of wall-clock time:
#   all      the 31 data sets at THREADS threads
#   long     the long data set alone at THREADS threads
#   serial   the 31 data sets at one thread (the sum of one-thread times)
# and the goal: all <= 1.15 * max(long, serial / THREADS).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
threads=${2:-4}
rounds=${ROUNDS:-3}
cap=${CAP:-20000}
batch=$(realpath "$build/pooledhap-batch")
[ -x "$batch" ] || { echo "build $build first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sets=()
for i in $(seq 1 30); do
  name=set-$(printf %02d "$i")
  python3 tools/gen_data.py --seed $((200 + i)) --loci $((2 + i % 11)) --pools 30 --size 100 \
    --dirichlet 1 --out "$work/$name" >/dev/null
  sets+=("$name")
done
python3 tools/gen_data.py --seed 5 --loci 13 --pools 40 --size 100 --dirichlet 1 \
  --out "$work/zz-long" >/dev/null
sets+=(zz-long)

pin=(taskset -c "0-$((threads - 1))")
# Median wall seconds of ROUNDS runs of the command, and the median processor
# seconds (user + system) beside it: on a busy machine the wall clock grows
# with the others' load, the processor time much less.
median() { sort -g | awk '{v[NR] = $1} END {printf "%.2f", v[int((NR + 1) / 2)]}'; }
# A run that fails leaves its message in .failed, which stops the script
# once the command substitution returns.
seconds() {
  : >"$work/.times"
  for _ in $(seq 1 "$rounds"); do
    local status=0
    (cd "$work" && /usr/bin/time -f "%e %U %S" -o "$work/.time" "$@" >/dev/null 2>"$work/.err") ||
      status=$?
    [ "$status" -eq 0 ] ||
      echo "pooledhap-batch ended with status $status: $(grep -v '^Command exited' "$work/.err" | head -n 2)" >"$work/.failed"
    cat "$work/.time" >>"$work/.times"
  done
  echo "$(awk '{print $1}' "$work/.times" | median) $(awk '{print $2 + $3}' "$work/.times" | median)"
}

checked() { [ ! -f "$work/.failed" ] || { echo "batch_schedule_bench.sh: $(cat "$work/.failed")" >&2; exit 1; }; }
read -r all all_cpu < <(seconds "${pin[@]}" "$batch" -q --max-iterations "$cap" --threads "$threads" -o t.tsv "${sets[@]}")
checked
read -r long long_cpu < <(seconds "${pin[@]}" "$batch" -q --max-iterations "$cap" --threads "$threads" -o l.tsv zz-long)
checked
read -r serial serial_cpu < <(seconds "${pin[@]}" "$batch" -q --max-iterations "$cap" --threads 1 -o s.tsv "${sets[@]}")
checked
echo "processor seconds: all $all_cpu, long alone $long_cpu, serial $serial_cpu"
awk -v t="$threads" -v all="$all" -v long="$long" -v serial="$serial" 'BEGIN {
  share = serial / t; goal = 1.15 * (long > share ? long : share)
  printf "threads %d: all %.2f s, long alone %.2f s, serial %.2f s (/%d = %.2f s); goal %.2f s: %s\n",
         t, all, long, serial, t, share, goal, all <= goal ? "met" : "missed"
}'
