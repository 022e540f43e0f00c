#!/usr/bin/env bash
# Stage 7: SOAK_RUNS generated runs through the Release build, as many at
# once as this process has cores, each on one worker thread and within
# SOAK_RUN_CPU_SECONDS of CPU time, each ending with a well-formed report
# (status 0) or with "Quabb FALSE!" (status 1).
source "$(dirname "$0")/lib.sh"

note "build build/ (Release)"
release_build pooledhap_threads
note "$SOAK_RUNS runs from seed $SOAK_FIRST_SEED, $JOBS at once, bound $SOAK_RUN_CPU_SECONDS s of CPU a run"
python3 tests/ci/soak.py --runs "$SOAK_RUNS" --first-seed "$SOAK_FIRST_SEED" \
  --cpu-seconds "$SOAK_RUN_CPU_SECONDS" --hang-seconds "$SOAK_HANG_SECONDS" --jobs "$JOBS" \
  build/tests/pooledhap_threads 1 || fail "soak"
stage_done
