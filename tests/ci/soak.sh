#!/usr/bin/env bash
# Stage 7: SOAK_RUNS consecutive generated runs through the Release binary,
# each within SOAK_RUN_TIMEOUT seconds, each ending with a well-formed
# report (status 0) or with "Quabb FALSE!" (status 1).
source "$(dirname "$0")/lib.sh"

note "build build/ (Release)"
release_build pooledhap
note "$SOAK_RUNS runs from seed $SOAK_FIRST_SEED, bound $SOAK_RUN_TIMEOUT s a run"
python3 tests/ci/soak.py --binary build/pooledhap --runs "$SOAK_RUNS" \
  --first-seed "$SOAK_FIRST_SEED" --timeout "$SOAK_RUN_TIMEOUT" || fail "soak"
stage_done
