# Budgets of the CI stages, in one place. Every value can be overridden from
# the environment, e.g. a longer fuzz by hand:
#   FUZZ_SECONDS=3600 tests/ci/fuzz.sh
# (see tests/ci/README.md). Sourced by tests/ci/lib.sh.

# Seconds of fuzzing per libFuzzer target, after the corpus replay.
: "${FUZZ_SECONDS:=60}"
# Seconds one fuzz input may take before it counts as a hang.
: "${FUZZ_INPUT_TIMEOUT:=1}"

# Data sets compared across builds (taken in order from
# tests/ci/exactness_sets.txt), and the bound on one run of one build.
: "${EXACTNESS_SETS:=200}"
: "${EXACTNESS_RUN_TIMEOUT:=60}"

# Consecutive generated runs of the soak, the first generator seed, and the
# bound on one run.
: "${SOAK_RUNS:=1000}"
: "${SOAK_FIRST_SEED:=1}"
: "${SOAK_RUN_TIMEOUT:=120}"

export FUZZ_SECONDS FUZZ_INPUT_TIMEOUT EXACTNESS_SETS EXACTNESS_RUN_TIMEOUT \
  SOAK_RUNS SOAK_FIRST_SEED SOAK_RUN_TIMEOUT
