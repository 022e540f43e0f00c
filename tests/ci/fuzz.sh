#!/usr/bin/env bash
# Stage 4: libFuzzer targets for the parameter and data readers, the long
# table, the --pool-sizes file and the folder readers of the likelihood fit,
# built by clang with AddressSanitizer and UndefinedBehaviorSanitizer. The
# checked-in corpus is replayed, then each target is fuzzed for
# FUZZ_SECONDS (tests/ci/budgets.sh). A crash, a sanitizer report, a leak or
# an input slower than FUZZ_INPUT_TIMEOUT seconds fails the stage.
source "$(dirname "$0")/lib.sh"

targets=(parameter_reader data_reader long_table pool_size_file folder_reader)

ensure_clang_runtime fuzzer

dir=build-fuzz
note "configure and build $dir with $CLANGXX"
mkdir -p "$dir"
cmake -S fuzz -B "$dir" -DCMAKE_CXX_COMPILER="$CLANGXX" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$dir/ci-configure.log" 2>&1 ||
  { cat "$dir/ci-configure.log"; fail "configure of $dir"; }
cmake --build "$dir" -j "$JOBS" >"$dir/ci-build.log" 2>&1 ||
  { tail -n 60 "$dir/ci-build.log"; fail "build of $dir"; }
check_flags "$dir"

# Scratch corpora, logs and any failing input stay in $dir/run until the
# next run of this stage.
work="$ROOT/$dir/run"
rm -rf "$work" && mkdir -p "$work/artifacts"
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
common=(-timeout="$FUZZ_INPUT_TIMEOUT" -rss_limit_mb=2048 -close_fd_mask=1 -max_len=8192)

failed_target() {
  local t=$1 log=$2
  tail -n 60 "$log"
  local found
  found=$(ls "$work/artifacts/$t"-* 2>/dev/null || true)
  [ -z "$found" ] || note "input that failed: $found (copy it to fuzz/corpus/$t/crash-<name> once the fault is mended)"
  fail "$t"
}

for t in "${targets[@]}"; do
  mkdir -p "$work/new-$t"
  inputs=$(ls "fuzz/corpus/$t" | wc -l)
  [ "$inputs" -gt 0 ] || fail "fuzz/corpus/$t is empty"
  note "$t: replay of $inputs corpus inputs"
  # Each input as a file of its own: run whole, however long it is.
  "$dir/${t}_fuzzer" -timeout="$FUZZ_INPUT_TIMEOUT" -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/$t-" "fuzz/corpus/$t"/* >"$work/replay-$t.log" 2>&1 ||
    failed_target "$t" "$work/replay-$t.log"
  ran=$(grep -c '^Running: ' "$work/replay-$t.log" || true)
  [ "$ran" -eq "$inputs" ] || { tail -n 20 "$work/replay-$t.log"; fail "$t: replay ran $ran of $inputs inputs"; }
done

# The targets fuzz side by side when there are cores for it; new inputs go
# to a scratch corpus, the checked-in one is only read.
note "fuzzing each target for $FUZZ_SECONDS s"
fuzz_target() {
  "$dir/${1}_fuzzer" "${common[@]}" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 \
    -dict="fuzz/$1.dict" -artifact_prefix="$work/artifacts/$1-" \
    "$work/new-$1" "fuzz/corpus/$1" >"$work/fuzz-$1.log" 2>&1
}
status=()
if [ "$JOBS" -ge 2 ]; then
  pids=()
  for t in "${targets[@]}"; do
    fuzz_target "$t" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    rc=0
    wait "$pid" || rc=$?
    status+=("$rc")
  done
else
  for t in "${targets[@]}"; do
    rc=0
    fuzz_target "$t" || rc=$?
    status+=("$rc")
  done
fi
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  log="$work/fuzz-$t.log"
  [ "${status[$i]}" -eq 0 ] || failed_target "$t" "$log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  slowest=$(sed -n 's/^stat::slowest_unit_time_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  note "$t: ${runs:-?} inputs, $cov, slowest ${slowest:-?} s, no crash"
done
stage_done
