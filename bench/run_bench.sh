#!/usr/bin/env bash
# Whole-run benchmark: the product against a straightforward single-thread
# transcription of the method, measured in the same run, on data sets drawn
# by the project's generator.
#
#   bench/run_bench.sh [BUILD_DIR]       (default: build, configured with tests)
#
# For each case: the machine's load (one-minute average) before and after it, wall and CPU time of the whole process (/usr/bin/time) with
# every core and pinned to one core (taskset), iterations, time per
# iteration of the refinement with the floor estimated for it, and the speed
# against the transcription (run on one core) for both. The transcription is
# the faster of bench/straight.cpp (built with -O2) and the tests' reference
# (tests/reference, the loops in the method's own order); a reference refinement that would
# take minutes is timed over its first iterations (REFERENCE_STEPS) and
# scaled, and its figure then says "est.". A case whose refinement is long
# (a cap in the table below) is timed over that many iterations for both.
# Then the loaded machine: one copy of the 16-locus case per core at once,
# with the default threads and with each copy pinned to its own core.
#
# The floor of an iteration counts the operations it cannot do without and
# prices them with build/bench/primitives on this machine: H calls of exp,
# two running sums of H terms (S and T), one addition per present term of
# the constraint matrix in the exponents and again in the gradient, the
# squares of the change summed in lanes (one lane addition each), the
# quasi-Newton update's divisions and the division by T, every division at
# the cost of one lane of a vector division; on all cores the calls, the
# additions of the two passes and of the squares and the division by T are
# divided among the cores, the running sums and the update are not.
#
# The table goes to bench/run_times.md and between the run-times markers of
# README.md; nothing else is changed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$(realpath "$build/pooledhap")
stages=$(realpath "$build/bench/run_case")
straight=$(realpath "$build/bench/straight_transcription")
primitives=$(realpath "$build/bench/primitives")
reference_steps=${REFERENCE_STEPS:-20}
[ -x "$tool" ] && [ -x "$stages" ] && [ -x "$straight" ] && [ -x "$primitives" ] ||
  { echo "build $build first (with tests)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time" >&2; exit 2; }
command -v taskset >/dev/null || { echo "needs taskset" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The cores this process may use (all of them unless started under taskset):
# the copies at once are pinned to these, the one-core runs to the last.
mapfile -t allowed < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
cores=${#allowed[@]}
one_core=${allowed[$((cores - 1))]}
read -r exp_ns pow_ns chain_ns lane_ns div_ns div_lane_ns < <(taskset -c "$one_core" "$primitives")

# name | generator arguments | measured (run or first-stage) | reference cap (0: whole run) | product cap (0: whole run)
cases=(
  "2 loci, 10 pools of 100|--seed 4 --loci 2 --pools 10 --size 100|run|0|0"
  "10 loci, 30 pools of 20, dense|--seed 5 --loci 10 --pools 30 --size 20 --common 200 --rare 0|run|0|0"
  "12 loci, 40 pools of 100|--seed 3 --loci 12 --pools 40 --size 100 --common 30 --rare 30|run|200|0"
  "14 loci, 40 pools of 100|--seed 3 --loci 14 --pools 40 --size 100 --common 30 --rare 30|run|50|0"
  "16 loci, 40 pools of 200|--seed 2 --loci 16 --pools 40 --size 200 --common 15 --rare 15|run|$reference_steps|0"
  "16 loci, 60 pools of 200, Dirichlet 0.3|--seed 6 --loci 16 --pools 60 --size 200 --dirichlet 0.3|run|$reference_steps|2000"
  "20 loci, 100 pools of 100|--seed 1 --loci 20 --pools 100 --size 100 --common 50 --rare 50|first-stage|0|0"
)
# index into cases: the 16-locus case, whose steps reach the threads (the
# 10-locus one starts none, so its copies would not test the allowance)
loaded_case=4

# Wall and user + system seconds of the whole process, run in $dir.
timed_run() {  # dir, then the command
  local dir=$1
  shift
  (cd "$dir" && /usr/bin/time -f '%e %U %S' "$@" <keys 2>&1 >/dev/null | tail -n 1) |
    awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }'
}

# First-stage and refinement seconds, iterations, from a stage timer.
stage_times() {  # dir, then taskset prefix and arguments
  local dir=$1
  shift
  (cd "$dir" && "$@" 2>&1 >/dev/null | tail -n 1)
}

fmt_time() {  # seconds -> "1.23 s" / "456 µs"
  awk -v s="$1" 'BEGIN {
    if (s >= 1) printf "%.2f s", s; else if (s >= 1e-3) printf "%.2f ms", s * 1e3;
    else printf "%.2f µs", s * 1e6 }'
}

secs() { [ "$1" = - ] && echo - || echo "$1 s"; }

# The floor of one iteration in seconds, on one core and on all of them.
floors() {  # loci
  awk -v L="$1" -v C="$cores" -v e="$exp_ns" -v c="$chain_ns" -v l="$lane_ns" -v d="$div_lane_ns" 'BEGIN {
    H = 2 ^ L; M = L * (L + 1) / 2 + 2; K = L * (L - 1) / 2
    terms = H * (2 + L / 2 + K / 4)          # present terms, the two full rows included
    divisions = 3 * M * (M + 1) / 2 + 2 * M  # the update: three a triangle entry, u
    spread = H * e + 2 * terms * l + H * l + H * d  # exp, the two passes, the squares, the division by T
    serial = 2 * H * c + divisions * d + 2 * M * M * l
    printf "%.9f %.9f\n", (spread + serial) * 1e-9, (spread / C + serial) * 1e-9 }'
}

# The faster reference: whole refinement seconds (scaled when capped).
reference_time() {  # dir, loci, reference cap, iterations, first-stage-only (0/1)
  local dir=$1 L=$2 cap=$3 n=$4 first_only=$5 args=() best=
  [ "$first_only" = 1 ] && args+=(--first-stage-only)
  [ "$cap" -gt 0 ] && args+=(--cap="$cap")
  for timer in "$straight" "$stages --reference"; do
    # the loops in the method's own order read the stored matrix across its rows: past 14
    # loci they are far slower, and timed only by the other
    if [ "$L" -gt 14 ] && [ "$timer" != "$straight" ]; then continue; fi
    # shellcheck disable=SC2086
    read -r f r s _ < <(stage_times "$dir" taskset -c "$one_core" $timer "${args[@]}")
    t=$(awk -v f="$f" -v r="$r" -v s="$s" -v n="$n" -v cap="$cap" -v fo="$first_only" 'BEGIN {
      if (fo == 1) printf "%.6f", f; else if (cap > 0) printf "%.6f", f + r / s * n;
      else printf "%.6f", f + r }')
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}

# The machine's one-minute load average, as /proc/loadavg tells it.
load_now() { awk '{ print $1 }' /proc/loadavg; }

rows=()
for c in "${cases[@]}"; do
  IFS='|' read -r name args what cap pcap <<<"$c"
  load_before=$(load_now)
  dir=$work/$(echo "$name" | tr -c 'a-z0-9' '_')
  # shellcheck disable=SC2086
  python3 tools/gen_data.py $args --out "$dir" >/dev/null
  L=$(awk '/loci/ { sub(/.*>>/, ""); print }' "$dir/para.txt")
  echo "== $name" >&2
  if [ "$what" = run ]; then
    capped=()
    [ "$pcap" -gt 0 ] && capped=(--cap="$pcap")
    if [ "$pcap" -gt 0 ]; then
      all_wall=- all_cpu=- one_wall=- one_cpu=-
    else
      read -r all_wall all_cpu < <(timed_run "$dir" "$tool")
      read -r one_wall one_cpu < <(timed_run "$dir" taskset -c "$one_core" "$tool")
    fi
    read -r afirst arefine iterations _ < <(stage_times "$dir" "$stages" "${capped[@]}")
    read -r ofirst orefine _ < <(stage_times "$dir" taskset -c "$one_core" "$stages" "${capped[@]}")
    rcap=$cap
    [ "$pcap" -gt 0 ] && [ "$rcap" -eq 0 ] && rcap=$pcap
    reference=$(reference_time "$dir" "$L" "$rcap" "$iterations" 0)
    est=""
    [ "$rcap" -gt 0 ] && [ "$rcap" -lt "$iterations" ] && est=" (est.)"
    read -r floor_one floor_all < <(floors "$L")
    per_all="$(fmt_time "$(awk -v r="$arefine" -v n="$iterations" 'BEGIN { print r / n }')") ($(fmt_time "$floor_all"))"
    per_one="$(fmt_time "$(awk -v r="$orefine" -v n="$iterations" 'BEGIN { print r / n }')") ($(fmt_time "$floor_one"))"
    ratio_all=$(awk -v a="$reference" -v b="$afirst" -v c="$arefine" 'BEGIN { printf "%.1f", a / (b + c) }')
    ratio_one=$(awk -v a="$reference" -v b="$ofirst" -v c="$orefine" 'BEGIN { printf "%.1f", a / (b + c) }')
    [ "$pcap" -gt 0 ] && iterations="$iterations (first)"
  else
    # The first stage alone, timed by the stage timer, and the whole process
    # of the batch program that stops after one iteration.
    read -r afirst _ < <(stage_times "$dir" "$stages" --first-stage-only)
    read -r ofirst _ < <(stage_times "$dir" taskset -c "$one_core" "$stages" --first-stage-only)
    reference=$(reference_time "$dir" "$L" 0 0 1)
    all_wall=$(printf '%.2f' "$afirst") one_wall=$(printf '%.2f' "$ofirst")
    all_cpu=- one_cpu=- iterations="first stage" per_all=- per_one=- est=""
    ratio_all=$(awk -v a="$reference" -v b="$afirst" 'BEGIN { printf "%.1f", a / b }')
    ratio_one=$(awk -v a="$reference" -v b="$ofirst" 'BEGIN { printf "%.1f", a / b }')
  fi
  load="$load_before-$(load_now)"
  rows+=("| $name | $load | $(secs "$all_wall") | $(secs "$all_cpu") | $(secs "$one_wall") | $(secs "$one_cpu") | $iterations | $per_all | $per_one | $(fmt_time "$reference")$est | $ratio_all | $ratio_one |")
done

# One copy per core at once, default threads, then each pinned to its core.
IFS='|' read -r lname largs _ _ <<<"${cases[$loaded_case]}"
ldir=$work/$(echo "$lname" | tr -c 'a-z0-9' '_')
echo "== $cores copies at once" >&2
copies() {  # pinned (1) or not (0); prints the wall time of the slowest copy
  local pinned=$1 start end
  start=$(date +%s.%N)
  for ((i = 0; i < cores; i++)); do
    mkdir -p "$work/copy$i"
    cp "$ldir"/para.txt "$ldir"/real_data.txt "$ldir"/keys "$work/copy$i/"
    if [ "$pinned" = 1 ]; then
      (cd "$work/copy$i" && taskset -c "${allowed[$i]}" "$tool" <keys >/dev/null) &
    else
      (cd "$work/copy$i" && "$tool" <keys >/dev/null) &
    fi
  done
  wait
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}
load_before=$(load_now)
loaded_default=$(copies 0)
loaded_pinned=$(copies 1)
loaded_load="$load_before-$(load_now)"
loaded_ratio=$(awk -v a="$loaded_default" -v b="$loaded_pinned" 'BEGIN { printf "%.2f", a / b }')

{
  echo "| case | load (before-after) | all cores: wall | CPU | one core: wall | CPU | iterations | per iteration (floor), all cores | one core | transcription (one core) | ratio, all cores | one core |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "$cores copies of the ${lname} case at once, one per core: default threads" \
    "$loaded_default s for all to finish, each copy pinned to its own core" \
    "$loaded_pinned s (ratio $loaded_ratio), at a load of $loaded_load. Measured on $cores cores," \
    "$(date -u +%Y-%m-%d)."
  echo
  echo "Primitives on this machine (build/bench/primitives): exp ${exp_ns} ns a call, pow ${pow_ns} ns," \
    "a step of a running sum ${chain_ns} ns, a lane of vector additions ${lane_ns} ns, a division ${div_ns} ns" \
    "(in a vector of four, ${div_lane_ns} ns a lane)."
} >bench/run_times.md
cat bench/run_times.md

# The README's copy of the table, between its markers.
python3 - <<'EOF'
import re
readme = open("docs/speed.md").read()
table = open("bench/run_times.md").read()
begin, end = "<!-- run-times:begin -->\n", "<!-- run-times:end -->"
if begin in readme and end in readme:
    head, rest = readme.split(begin, 1)
    _, tail = rest.split(end, 1)
    open("docs/speed.md", "w").write(head + begin + table + end + tail)
EOF
