#!/bin/bash
# Windows along the genome, one region of a region list per task of a Slurm
# job array. Submit it with the array sized from the list, on any node:
#
#   sbatch --array=0-$(( $(grep -c '^[^#]' regions.txt) - 1 )) --cpus-per-task=4 \
#     workflow/slurm/regions.sbatch pools.vcf.gz sizes.txt regions.txt results --window 4 --step 1
#
# regions.txt: one region a line as --region takes them (CHR, CHR:FROM-TO),
# in genome order; lines starting with # are comments. Task I writes
# results/TABLE-I.tsv; merge them with workflow/slurm/merge.sh results regions.
# Options after the four names go to pooledhap-batch as they are.
#SBATCH --job-name=pooledhap-regions
#SBATCH --time=04:00:00
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: regions.sbatch VCF SIZES REGIONS OUTDIR [OPTIONS...]" >&2; exit 2; }
vcf=$1 sizes=$2 regions=$3 out=$4
shift 4
task=${SLURM_ARRAY_TASK_ID:?submit it as a job array (sbatch --array=...)}
region=$(grep '^[^#]' "$regions" | sed -n "$((task + 1))p")
if [ -z "$region" ]; then
  # A task beyond the list (an array asked too large) has nothing to do.
  echo "task $task: $regions has no line $((task + 1)); nothing to do"
  exit 0
fi
mkdir -p "$out"
exec "${POOLEDHAP_BATCH:-pooledhap-batch}" --quiet --threads "${SLURM_CPUS_PER_TASK:-1}" \
  --vcf "$vcf" --pool-sizes "$sizes" --region "$region" "$@" \
  -o "$out/haplotypes-$task.tsv" --summary "$out/summary-$task.tsv" --ld "$out/ld-$task.tsv" \
  --alleles "$out/alleles-$task.tsv" --windows "$out/windows-$task.tsv"
