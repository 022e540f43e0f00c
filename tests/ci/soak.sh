#!/usr/bin/env bash
# Stage 7: SOAK_RUNS generated runs through the Release build, as many at
# once as this process has cores, each on one worker thread and within
# SOAK_RUN_CPU_SECONDS of CPU time, each ending with a well-formed report
# (status 0) or with "Quabb FALSE!" (status 1); then SOAK_LARGE_RUNS runs at
# 12 to 16 loci through the batch program, a few iterations each.
source "$(dirname "$0")/lib.sh"

note "build build/ (Release)"
release_build pooledhap_threads pooledhap-batch
note "$SOAK_RUNS runs and $SOAK_LARGE_RUNS large ones from seed $SOAK_FIRST_SEED, $JOBS at once, bound $SOAK_RUN_CPU_SECONDS s of CPU a run"
python3 tests/ci/soak.py --runs "$SOAK_RUNS" --first-seed "$SOAK_FIRST_SEED" \
  --cpu-seconds "$SOAK_RUN_CPU_SECONDS" --hang-seconds "$SOAK_HANG_SECONDS" --jobs "$JOBS" \
  --batch build/pooledhap-batch --large-runs "$SOAK_LARGE_RUNS" build/tests/pooledhap_threads 1 || fail "soak"
stage_done
