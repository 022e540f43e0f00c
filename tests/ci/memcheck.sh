#!/usr/bin/env bash
# Stage 5: the Release binary under valgrind memcheck: one successful run
# with a full leak check, and one run of each way a run fails. A failing run
# ends the process with exit() and leaves the workspace to the operating
# system by design, so those runs are checked for invalid accesses and
# uninitialised values only. valgrind's own error status (99) never passes
# for the tool's failure status (1).
source "$(dirname "$0")/lib.sh"

command -v valgrind >/dev/null || fail "valgrind is not installed"
note "build build/ (Release)"
release_build pooledhap pooledhap-batch

tool="$ROOT/build/pooledhap"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prompt="Please setup the parameters in para.txt, and import the data into real_data.txt."
five=examples/five-pools
para_of() { printf 'pool size    >>%s\npool number  >>%s\nloci         >>%s\n' "$@"; }

# check NAME EXPECTED_STATUS EXPECTED_STDOUT_FILE LEAKS(yes|no) STDIN_FILE
# runs the tool under memcheck in $work/NAME, which the caller has filled.
check() {
  local name=$1 want_rc=$2 want_out=$3 leaks=$4 input=$5
  local run="$work/$name" rc=0
  case $input in /*) ;; *) input="$ROOT/$input" ;; esac
  local leak_args=(--leak-check=no)
  [ "$leaks" = yes ] && leak_args=(--leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect)
  (cd "$run" && valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes \
    "${leak_args[@]}" --log-file="$work/$name.valgrind" "$tool" <"$input" >"$work/$name.out") || rc=$?
  if [ "$rc" -eq 99 ]; then
    cat "$work/$name.valgrind"
    fail "$name: memcheck found errors"
  fi
  [ "$rc" -eq "$want_rc" ] || { cat "$work/$name.valgrind"; fail "$name: exit status $rc, expected $want_rc"; }
  cmp -s "$work/$name.out" "$want_out" ||
    { diff "$want_out" "$work/$name.out" | head -n 20; fail "$name: unexpected output"; }
  note "$name: status $rc, no memcheck error$([ "$leaks" = yes ] && echo ', no leak')"
}
expect() { printf '%s\n' "$prompt" "$@" >"$work/$name.expected"; }

name=success
mkdir "$work/$name" && cp "$five/para.txt" "$five/real_data.txt" "$work/$name/"
check "$name" 0 tests/golden/five-pools/stdout.txt yes "$five/keys"

name=missing-para
mkdir "$work/$name"
printf "Can't open para.txt\n" >"$work/$name.expected"
check "$name" 1 "$work/$name.expected" no "$five/keys"

name=missing-data
mkdir "$work/$name" && cp "$five/para.txt" "$work/$name/"
expect "Can not open real_data.txt!"
check "$name" 1 "$work/$name.expected" no "$five/keys"

name=bad-data
mkdir "$work/$name" && cp "$five/para.txt" "$work/$name/"
sed '2s/^[^[:space:]]*/NA/' "$five/real_data.txt" >"$work/$name/real_data.txt"
expect "real_data.txt: pool 2, locus 1: 'NA' is not a number"
check "$name" 1 "$work/$name.expected" no "$five/keys"

name=refused-parameter
mkdir "$work/$name" && para_of 100 1 3 >"$work/$name/para.txt"
cp "$five/real_data.txt" "$work/$name/"
expect "para.txt: pool number is 1, but at least 2 pools are needed"
check "$name" 1 "$work/$name.expected" no "$five/keys"

name=quabb-false
golden=tests/golden/case-1000-valid
mkdir "$work/$name" && cp "$golden/para.txt" "$golden/real_data.txt" "$work/$name/"
check "$name" 1 "$golden/stdout.txt" no "$golden/stdin.txt"

# The likelihood fit: pool sizes, a missing value and an empty field, and
# every table, with no memcheck error and no leak.
name=batch-ml
mkdir -p "$work/$name/pools" && cp "$five/para.txt" "$work/$name/pools/"
sed '2s/^[^[:space:]]*/NA/; 4s/\t[^\t]*\t/\t\t/' "$five/real_data.txt" >"$work/$name/pools/real_data.txt"
printf '100\n90\n100\n80\n100\n' >"$work/$name/pools/pool_sizes.txt"
rc=0
(cd "$work/$name" && valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes \
  --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  --log-file="$work/$name.valgrind" "$ROOT/build/pooledhap-batch" --quiet --method ml \
  -o h.tsv --summary s.tsv --ld ld.tsv --alleles a.tsv pools) || rc=$?
[ "$rc" -eq 0 ] || { cat "$work/$name.valgrind"; fail "$name: exit status $rc, memcheck errors at 99"; }
[ "$(wc -l <"$work/$name/h.tsv")" -eq 9 ] && [ "$(wc -l <"$work/$name/ld.tsv")" -eq 4 ] ||
  fail "$name: the tables are not whole"
note "$name: status 0, no memcheck error, no leak"

stage_done
