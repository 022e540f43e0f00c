#!/bin/sh
# The batch program shares only the library with the console tool: no
# function defined by the console's own code may be linked into it.
#   batch_apart_from_console.sh NM BATCH_PROGRAM CONSOLE_LIBRARY
# Exits 77 (skipped) when no nm can be found.
set -eu
nm=$1 batch=$2 console=$3
if [ -z "$nm" ] || ! command -v "$nm" >/dev/null 2>&1; then
  nm=nm
  if ! command -v nm >/dev/null 2>&1; then
    echo "skipped: nm (binutils) is not installed, so the program's symbols cannot be listed"
    exit 77
  fi
fi
# Functions and data the console's code defines itself; weak ones (inline
# functions of headers, such as run_error's) are emitted wherever used.
console_defined=$(mktemp) batch_defined=$(mktemp)
trap 'rm -f "$console_defined" "$batch_defined"' EXIT
"$nm" -g --defined-only "$console" | awk 'NF == 3 && $2 ~ /^[TBDR]$/ { print $3 }' | sort -u >"$console_defined"
"$nm" --defined-only "$batch" | awk 'NF == 3 { print $3 }' | sort -u >"$batch_defined"
# The list is checked first, so that a change in nm's output cannot make
# the test pass by finding nothing.
for name in run_pooledhap wait_for_key print_report; do
  if ! c++filt <"$console_defined" | grep -q "^$name("; then
    echo "the console library defines no $name: cannot tell what is console-only"
    exit 1
  fi
done
shared=$(comm -12 "$console_defined" "$batch_defined" | c++filt)
if [ -n "$shared" ]; then
  echo "pooledhap-batch contains the console tool's own functions:"
  echo "$shared"
  exit 1
fi
echo "pooledhap-batch contains none of the console tool's $(wc -l <"$console_defined") functions"
