#!/usr/bin/env bash
# Stage 1: the normal Release build and the whole test suite.
source "$(dirname "$0")/lib.sh"

note "configure and build build/ (Release)"
release_build
note "ctest"
ctest --test-dir build --output-on-failure -j "$JOBS" || fail "ctest in build/"
stage_done
