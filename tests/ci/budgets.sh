# Budgets of the CI stages, in one place. Every value can be overridden from
# the environment, e.g. a longer fuzz by hand:
#   FUZZ_SECONDS=3600 tests/ci/fuzz.sh
# (see tests/ci/README.md). Sourced by tests/ci/lib.sh.

# Seconds of fuzzing per libFuzzer target, after the corpus replay.
: "${FUZZ_SECONDS:=60}"
# Seconds one fuzz input may take before it counts as a hang.
: "${FUZZ_INPUT_TIMEOUT:=1}"

# Data sets compared across builds (taken in order from
# tests/ci/exactness_sets.txt); the CPU time one run of one build may take
# (all its threads together), and a wall-clock guard against hangs only.
: "${EXACTNESS_SETS:=190}"
: "${EXACTNESS_RUN_CPU_SECONDS:=60}"
: "${EXACTNESS_HANG_SECONDS:=900}"

# Generated runs of the soak (and those at 12 to 16 loci through the batch
# program), the first generator seed, the CPU time one run may take, and a
# wall-clock guard against hangs only.
: "${SOAK_RUNS:=960}"
: "${SOAK_LARGE_RUNS:=40}"
: "${SOAK_FIRST_SEED:=1}"
: "${SOAK_RUN_CPU_SECONDS:=120}"
: "${SOAK_HANG_SECONDS:=900}"

export FUZZ_SECONDS FUZZ_INPUT_TIMEOUT EXACTNESS_SETS EXACTNESS_RUN_CPU_SECONDS \
  EXACTNESS_HANG_SECONDS SOAK_RUNS SOAK_LARGE_RUNS SOAK_FIRST_SEED SOAK_RUN_CPU_SECONDS SOAK_HANG_SECONDS
