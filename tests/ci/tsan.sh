#!/usr/bin/env bash
# Stage 3: the end-to-end tests, which run the tool with several worker
# threads, in a build with ThreadSanitizer; then the tool itself with more
# threads than the tests use. No suppression file.
# Built with clang: gcc instruments the resolver of a target_clones function
# for ThreadSanitizer, and such a binary crashes before main.
source "$(dirname "$0")/lib.sh"

ensure_clang_runtime tsan
dir=build-tsan
san="-fsanitize=thread"
note "configure and build $dir ($CLANGXX $san)"
configure "$dir" "$CLANGXX" "-O1 -g $san" -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san"
build "$dir" e2e_tests unit_tests pooledhap pooledhap_threads pooledhap_alloc_fault

reports="$ROOT/$dir/sanitizer-reports"
rm -rf "$reports" && mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1:exitcode=99:second_deadlock_stack=1:log_path=$reports/tsan"

# Every suite of the end-to-end test binary, as ctest names its tests.
suites=$("$dir/tests/e2e_tests" --gtest_list_tests | sed -n 's/^\([^ #][^ ]*\)\.$/\1/p')
[ -n "$suites" ] || fail "no end-to-end tests listed"
# The likelihood fit's unit tests spread its passes over threads as well,
# and the worker pool's own tests hand jobs to its threads.
suites=$(printf '%s\nMlFit\nMlStatistics\nWorkerPool\n' "$suites")
regex="^($(printf '%s\n' "$suites" | sed 's/[][().*+?^$|\\]/\\&/g' | paste -sd '|'))\\."
note "ctest -R '$regex'"
sanitized_ctest "$dir" "$reports" -R "$regex"

# The golden runs once more with 4 and 16 worker threads: more threads than
# cores, and for small tables more threads than items.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=0
for case_dir in tests/golden/*/; do
  name=$(basename "$case_dir")
  for threads in 4 16; do
    rm -rf "$work/run" && mkdir "$work/run"
    cp "$case_dir/para.txt" "$case_dir/real_data.txt" "$work/run/"
    rc=0
    (cd "$work/run" && "$ROOT/$dir/tests/pooledhap_threads" "$threads" \
      <"$ROOT/$case_dir/stdin.txt" >out.txt) || rc=$?
    reports_clean "$reports" || fail "ThreadSanitizer report for $name with $threads threads"
    expected_rc=0
    grep -q 'Quabb FALSE!' "$case_dir/stdout.txt" && expected_rc=1
    [ "$rc" -eq "$expected_rc" ] || fail "$name with $threads threads: exit status $rc, expected $expected_rc"
    cmp -s "$work/run/out.txt" "$case_dir/stdout.txt" ||
      fail "$name with $threads threads: output differs from $case_dir/stdout.txt"
    runs=$((runs + 1))
  done
done
stage_done "no ThreadSanitizer report; $runs extra runs with 4 and 16 threads"
