#!/usr/bin/env bash
# Stage 6: exactness across builds. The Release build (the reference) and
# the tool built with gcc and with clang, each at -O0, -O2 and
# -O3 -march=native, always with the project's floating-point flags, must
# print the same bytes and exit status on EXACTNESS_SETS generated data sets
# (tests/ci/exactness_sets.txt), with one worker thread and with all.
source "$(dirname "$0")/lib.sh"

note "build build/ (the Release build: the reference)"
release_build pooledhap pooledhap-batch pooledhap_threads
builds=("release=$ROOT/build")
for variant in "gcc g++ -O0" "gcc g++ -O2" "gcc g++ -O3 -march=native" \
  "clang clang++ -O0" "clang clang++ -O2" "clang clang++ -O3 -march=native"; do
  read -r family cxx flags <<<"$variant"
  name="$family$(echo "$flags" | tr -d ' ' | sed 's/-march=/-/')"
  dir="build-exact/$name"
  note "configure and build $dir ($cxx $flags $FP_FLAGS)"
  configure "$dir" "$cxx" "$flags"
  build "$dir" pooledhap pooledhap-batch pooledhap_threads
  builds+=("$name=$ROOT/$dir")
done

note "comparing ${#builds[@]} builds on $EXACTNESS_SETS data sets (bound $EXACTNESS_RUN_CPU_SECONDS s of CPU a run)"
python3 tests/ci/exactness.py --sets tests/ci/exactness_sets.txt --count "$EXACTNESS_SETS" \
  --cpu-seconds "$EXACTNESS_RUN_CPU_SECONDS" --hang-seconds "$EXACTNESS_HANG_SECONDS" \
  --jobs "$JOBS" "${builds[@]}" ||
  fail "the builds disagree or a run failed"
stage_done
