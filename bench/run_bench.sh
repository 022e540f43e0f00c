#!/usr/bin/env bash
# Whole-run benchmark: the product against the reference transcription,
# measured in the same run, on data sets drawn by the project's generator.
#
#   bench/run_bench.sh [BUILD_DIR]       (default: build, configured with tests)
#
# For each case it prints the product's wall time and peak memory (whole
# process, /usr/bin/time), its iterations, time per iteration and first-stage
# time, and the reference's time with the ratio. A reference refinement that
# would take minutes is timed over its first iterations (REFERENCE_STEPS) and
# scaled to the product's iteration count; the row then says "est.".
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$build/pooledhap
stages=$build/bench/run_case
reference_steps=${REFERENCE_STEPS:-20}
[ -x "$tool" ] && [ -x "$stages" ] || { echo "build $build first (with tests)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | generator arguments | what is measured (run or first-stage) | reference cap
cases=(
  "3 loci, 9 pools of 143|--seed 126 --loci 3 --pools 9 --size 143|run|0"
  "10 loci, 30 pools of 100|--seed 5 --loci 10 --pools 30 --size 100 --common 20 --rare 40|run|0"
  "16 loci, 40 pools of 200|--seed 2 --loci 16 --pools 40 --size 200 --common 15 --rare 15|run|$reference_steps"
  "20 loci, 100 pools of 100|--seed 1 --loci 20 --pools 100 --size 100 --common 50 --rare 50|first-stage|0"
)

printf '%-26s %10s %10s %12s %12s %9s %12s %8s\n' case wall_s iterations per_iter_ms first_s peak_MB reference_s ratio
for c in "${cases[@]}"; do
  IFS='|' read -r name args what cap <<<"$c"
  dir=$work/case
  rm -rf "$dir"
  # shellcheck disable=SC2086
  python3 tools/gen_data.py $args --out "$dir" >/dev/null
  abs_tool=$(realpath "$tool")
  abs_stages=$(realpath "$stages")
  if [ "$what" = run ]; then
    read -r wall peak < <(cd "$dir" && /usr/bin/time -f '%e %M' "$abs_tool" <keys 2>&1 >/dev/null | tail -n 1)
    read -r first refine iterations _ < <(cd "$dir" && "$abs_stages" 2>&1 >/dev/null)
    if [ "$cap" -gt 0 ]; then
      read -r rfirst rrefine rsteps _ < <(cd "$dir" && "$abs_stages" --reference --cap="$cap" 2>&1 >/dev/null)
      reference=$(awk -v f="$rfirst" -v r="$rrefine" -v s="$rsteps" -v n="$iterations" \
        'BEGIN { printf "%.1f est.", f + r / s * n }')
    else
      read -r rfirst rrefine rsteps _ < <(cd "$dir" && "$abs_stages" --reference 2>&1 >/dev/null)
      reference=$(awk -v f="$rfirst" -v r="$rrefine" 'BEGIN { printf "%.2f", f + r }')
    fi
    per_iter=$(awk -v r="$refine" -v n="$iterations" 'BEGIN { printf "%.4f", (n > 0) ? 1000 * r / n : 0 }')
    ratio=$(awk -v a="${reference% est.}" -v b="$first" -v c="$refine" 'BEGIN { printf "%.1f", a / (b + c) }')
  else
    # The first stage alone; peak memory from a whole run stopped after 20 s.
    read -r first _ < <(cd "$dir" && "$abs_stages" --first-stage-only 2>&1 >/dev/null)
    peak=$(cd "$dir" && { /usr/bin/time -f '%M' timeout 20 "$abs_tool" <keys >/dev/null; } 2>&1 | tail -n 1 || true)
    read -r rfirst _ < <(cd "$dir" && "$abs_stages" --reference --first-stage-only 2>&1 >/dev/null)
    wall=$first iterations=- per_iter=-
    reference=$(printf '%.2f' "$rfirst")
    ratio=$(awk -v a="$rfirst" -v b="$first" 'BEGIN { printf "%.1f", a / b }')
  fi
  printf '%-26s %10s %10s %12s %12.3f %9d %12s %8s\n' "$name" "$wall" "$iterations" "$per_iter" \
    "$first" $((peak / 1024)) "$reference" "$ratio"
done
