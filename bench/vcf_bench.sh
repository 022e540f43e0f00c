#!/usr/bin/env bash
# Windows along a synthetic chromosome: 200,000 SNPs in 50 pools of 50
# (bench/gen_chromosome, drawn as the tests draw), windows of 4 with step 1,
# on all cores: the wall clock, processor time (user and system) and peak
# memory of pooledhap-batch, for each method it offers. A run that fails
# (a status above 1) stops the benchmark with exit status 1.
#
#   bench/vcf_bench.sh [BUILD_DIR] [SITES]
#
# METHODS (default: "maxent ml") picks the methods, e.g. METHODS=ml.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
sites=${2:-200000}
batch=$(realpath "$build/pooledhap-batch")
gen=$(realpath "$build/bench/gen_chromosome")
[ -x "$batch" ] && [ -x "$gen" ] || { echo "build $build first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$gen" "$sites" 50 50 1 "$work/chr.vcf" "$work/sizes.txt"
echo "$sites SNPs, 50 pools of 50: $(du -h "$work/chr.vcf" | cut -f1) of VCF; $(nproc) cores"
read -r -a methods <<<"${METHODS:-maxent ml}"
for method in "${methods[@]}"; do
  args=(--vcf "$work/chr.vcf" --pool-sizes "$work/sizes.txt" --window 4 --step 1 --quiet
        -o "$work/$method.tsv" --summary "$work/$method-summary.tsv")
  args+=(--method "$method")
  status=0
  /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$batch" "${args[@]}" 2>"$work/err" || status=$?
  # 1 is a run with windows the method did not estimate; anything else failed.
  if [ "$status" -gt 1 ] || [ ! -f "$work/$method-summary.tsv" ]; then
    tail -n 5 "$work/err" >&2
    echo "vcf_bench.sh: pooledhap-batch --method $method ended with status $status" >&2
    exit 1
  fi
  read -r wall kb user system <"$work/time"
  windows=$(($(wc -l <"$work/$method-summary.tsv") - 1))
  ok=$(awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "status") c = i; next } $c == "ok"' "$work/$method-summary.tsv" | wc -l)
  printf '%-7s %8d windows (%d ok)  %7.1f s wall  %7.1f s user + %.1f s system  %6d MB peak\n' \
    "$method" "$windows" "$ok" "$wall" "$user" "$system" $((kb / 1024))
  tail -n 1 "$work/err"
done
