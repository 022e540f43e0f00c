#!/usr/bin/env bash
# The project's test command: builds the project and proves it, stage by
# stage (tests/ci/README.md tells what each stage does and its budgets).
# Stops at the first stage that fails. Optional arguments name the stages to
# run, e.g. tests/run_all.sh release fuzz
set -uo pipefail
cd "$(dirname "$0")/.."

all_stages=(release asan tsan fuzz memcheck exactness soak cluster)
stages=("${all_stages[@]}")
[ $# -eq 0 ] || stages=("$@")
for s in "${stages[@]}"; do
  [ -x "tests/ci/$s.sh" ] || { echo "no stage '$s' (stages: ${all_stages[*]})" >&2; exit 2; }
done

summary=()
start=$(date +%s)
print_summary() {
  echo
  echo "==== summary ($(($(date +%s) - start)) s in all)"
  printf '%s\n' "${summary[@]}"
}
for s in "${stages[@]}"; do
  echo
  echo "==== stage $s"
  t=$(date +%s)
  if STAGE_NAME=$s "tests/ci/$s.sh"; then
    summary+=("$(printf '  %-10s passed  %5d s' "$s" $(($(date +%s) - t)))")
  else
    summary+=("$(printf '  %-10s FAILED  %5d s  (see the output of stage %s above)' "$s" $(($(date +%s) - t)) "$s")")
    print_summary
    echo "stages: $((${#summary[@]} - 1)) passed, 1 failed"
    exit 1
  fi
done
print_summary
echo "stages: ${#stages[@]} passed, 0 failed"
