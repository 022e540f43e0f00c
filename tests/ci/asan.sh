#!/usr/bin/env bash
# Stage 2: the whole test suite in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer. Any report, from the tests or from any tool
# process they start, fails the stage; there is no suppression file.
source "$(dirname "$0")/lib.sh"

dir=build-asan
san="-fsanitize=address,undefined -fno-sanitize-recover=all"
note "configure and build $dir ($san)"
configure "$dir" g++ "-O1 -g -fno-omit-frame-pointer $san" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san"
build "$dir"

reports="$ROOT/$dir/sanitizer-reports"
rm -rf "$reports" && mkdir -p "$reports"
# Exit status 99 for a report, so that it never passes for the tool's own
# failure status 1.
export ASAN_OPTIONS="detect_leaks=1:exitcode=99:log_path=$reports/asan:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=99:log_path=$reports/ubsan"
# The checks of the Python tools (label python) and the install test (label
# install, a plain build of its own) run in the release stage.
note "ctest under the sanitizers, without the Python checks and the install test"
sanitized_ctest "$dir" "$reports" -LE "python|install"
stage_done "no sanitizer report"
