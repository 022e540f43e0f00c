# Shared by the stage scripts: paths, budgets, banners and build helpers.
# Sourced, not run.
set -euo pipefail

CI_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$CI_DIR/../.." && pwd)"
cd "$ROOT"
source "$CI_DIR/budgets.sh"

# JOBS from the environment caps the parallel builds and tests on a shared machine.
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# Every build of the product keeps these: no fused multiply-add, and squares
# through the library's pow. The one list, which CMakeLists.txt reads too.
FP_FLAGS="$(echo $(grep -v '^#' "$ROOT/cmake/exactness_flags.txt"))"

STAGE_NAME="${STAGE_NAME:-$(basename "$0" .sh)}"
STAGE_START=$(date +%s)

note() { printf '[%s] %s\n' "$STAGE_NAME" "$*"; }
fail() {
  printf '[%s] FAILED: %s\n' "$STAGE_NAME" "$*" >&2
  exit 1
}
stage_done() {
  note "passed in $(($(date +%s) - STAGE_START)) s${1:+: $1}"
}

# configure DIR COMPILER CXXFLAGS [extra cmake arguments...]
# Build type None: CMake adds no optimisation flags of its own, so CXXFLAGS
# alone decide them. The project adds its floating-point flags to every
# compile; they are passed here as well so that no build can lose them.
configure() {
  local dir=$1 cxx=$2 flags=$3
  shift 3
  # A tree configured with another compiler or other flags starts afresh.
  # (CMake takes the generator from CMAKE_GENERATOR when it is set.)
  local args="$cxx|$flags|${CMAKE_GENERATOR:-}|$*"
  [ -f "$dir/ci-configure.args" ] && [ "$(cat "$dir/ci-configure.args")" = "$args" ] || rm -rf "$dir"
  mkdir -p "$dir"
  printf '%s' "$args" >"$dir/ci-configure.args"
  ensure_htslib
  ensure_tabix
  ensure_rsvg
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$flags $FP_FLAGS" -DPOOLEDHAP_TESTS=ON -DPOOLEDHAP_VCF=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    "$@" >"$dir/ci-configure.log" 2>&1 ||
    { cat "$dir/ci-configure.log"; fail "configure of $dir"; }
}

# build DIR [targets...]: builds, then checks the compile lines that were used.
build() {
  local dir=$1
  shift
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$dir" -j "$JOBS" "${targets[@]}" >"$dir/ci-build.log" 2>&1 ||
    { tail -n 60 "$dir/ci-build.log"; fail "build of $dir"; }
  check_flags "$dir"
}

# ensure_clang_runtime NAME: clang++ and its runtime library NAME (fuzzer,
# tsan) from Debian's libclang-rt-14-dev, installed when missing; a failure
# to install fails the stage. Sets CLANGXX.
apt_install() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  note "installing $*"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "$@" ||
    { $sudo apt-get update && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "$@"; } ||
    fail "could not install $*"
}
ensure_clang_runtime() {
  command -v clang++ >/dev/null || command -v clang++-14 >/dev/null || apt_install clang-14
  CLANGXX=$(command -v clang++ || command -v clang++-14) || fail "no clang++ after installing clang-14"
  local runtime
  runtime="$("$CLANGXX" -print-resource-dir)/lib/linux/libclang_rt.$1-x86_64.a"
  [ -f "$runtime" ] || apt_install libclang-rt-14-dev
  [ -f "$runtime" ] || fail "clang runtime missing: $runtime"
}

# ensure_htslib: the VCF/BCF reader needs htslib, found by pkg-config. As
# root it is installed from Debian's packages when missing; otherwise the
# stage stops with the command that installs it.
ensure_htslib() {
  command -v pkg-config >/dev/null && pkg-config --exists htslib && return 0
  local cmd="apt-get update && apt-get install -y libhts-dev pkg-config"
  [ "$(id -u)" -eq 0 ] || fail "the VCF tests need htslib; install it as root with: $cmd"
  note "installing libhts-dev and pkg-config"
  { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y libhts-dev pkg-config; } \
    >"${TMPDIR:-/tmp}/pooledhap-apt.log" 2>&1 ||
    { tail -n 20 "${TMPDIR:-/tmp}/pooledhap-apt.log"; fail "could not install: $cmd"; }
  pkg-config --exists htslib || fail "pkg-config finds no htslib after: $cmd"
}

# ensure_tabix: the compressed-table tests index with htslib's tabix and
# read with zcat; installed from Debian's tabix package like htslib above.
ensure_tabix() {
  command -v tabix >/dev/null && command -v zcat >/dev/null && return 0
  local cmd="apt-get update && apt-get install -y tabix"
  [ "$(id -u)" -eq 0 ] || fail "the compressed-table tests need tabix; install it as root with: $cmd"
  note "installing tabix"
  { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y tabix; } \
    >"${TMPDIR:-/tmp}/pooledhap-apt.log" 2>&1 ||
    { tail -n 20 "${TMPDIR:-/tmp}/pooledhap-apt.log"; fail "could not install: $cmd"; }
  command -v tabix >/dev/null || fail "no tabix after: $cmd"
}

# ensure_rsvg: the figure test renders the SVG files with rsvg-convert
# (Debian's librsvg2-bin) and reads their pixels; installed like tabix.
ensure_rsvg() {
  command -v rsvg-convert >/dev/null && return 0
  local cmd="apt-get update && apt-get install -y librsvg2-bin"
  [ "$(id -u)" -eq 0 ] || fail "the figure test needs rsvg-convert; install it as root with: $cmd"
  note "installing librsvg2-bin"
  { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y librsvg2-bin; } \
    >"${TMPDIR:-/tmp}/pooledhap-apt.log" 2>&1 ||
    { tail -n 20 "${TMPDIR:-/tmp}/pooledhap-apt.log"; fail "could not install: $cmd"; }
  command -v rsvg-convert >/dev/null || fail "no rsvg-convert after: $cmd"
}

# release_build [targets...]: configures build/ as the normal Release build
# (stage 1) and builds the given targets, or everything.
release_build() {
  # A tree made by another generator than CMAKE_GENERATOR asks for starts afresh.
  if [ -n "${CMAKE_GENERATOR:-}" ] && [ -f build/CMakeCache.txt ] &&
    ! grep -qx "CMAKE_GENERATOR:INTERNAL=$CMAKE_GENERATOR" build/CMakeCache.txt; then
    rm -rf build
  fi
  mkdir -p build
  ensure_htslib
  ensure_tabix
  cmake -S "$ROOT" -B build -DCMAKE_BUILD_TYPE=Release -DPOOLEDHAP_TESTS=ON -DPOOLEDHAP_VCF=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >build/ci-configure.log 2>&1 ||
    { cat build/ci-configure.log; fail "configure of build/"; }
  build build "$@"
}

# Every compile of the product must carry the floating-point flags, and no
# flag may license value-changing arithmetic. Read from the tree's
# compile_commands.json, so it works for any generator.
check_flags() {
  python3 "$CI_DIR/check_flags.py" "$1" || fail "compile flags of $1"
}

# sanitized_ctest DIR REPORTS [ctest arguments...]: runs ctest in DIR with
# the whole output of every test (and of the tool processes it starts) kept
# in DIR/ci-ctest.log, prints the summary, and fails on a failed test or on
# any sanitizer report, whether in REPORTS or in that output (gcc's
# UndefinedBehaviorSanitizer writes to the error stream whatever log_path says).
sanitized_ctest() {
  local dir=$1 reports=$2
  shift 2
  local log="$dir/ci-ctest.log" status=0
  ctest --test-dir "$dir" -V -j "$JOBS" "$@" >"$log" 2>&1 || status=$?
  grep -E '^ *[0-9]+/[0-9]+ Test +#' "$log" | grep -v ' Passed ' || true
  grep -E '^[0-9]+% tests passed|^Total Test time' "$log" || true
  if [ "$status" -ne 0 ]; then
    ctest --test-dir "$dir" --rerun-failed --output-on-failure || true
  fi
  local report='runtime error:|ERROR: (Address|Leak|Thread|Memory)Sanitizer|WARNING: ThreadSanitizer|SUMMARY: [A-Za-z]+Sanitizer'
  if grep -qE "$report" "$log"; then
    grep -nE "$report" "$log" | head -n 40 || true
    fail "sanitizer report in the test output ($log)"
  fi
  reports_clean "$reports" || fail "sanitizer reports above (also in $reports)"
  [ "$status" -eq 0 ] || fail "ctest in $dir"
}

# Sanitizer reports are written below this directory (one file per process
# that reported), so that a report from any child process is seen.
reports_clean() {
  local dir=$1
  if [ -n "$(find "$dir" -type f 2>/dev/null)" ]; then
    for f in "$dir"/*; do
      echo "---- $f"
      head -n 80 "$f"
    done
    return 1
  fi
}
