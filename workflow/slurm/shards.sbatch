#!/bin/bash
# Folders in shards, one shard per task of a Slurm job array, on any node:
#
#   sbatch --array=0-19 --cpus-per-task=4 workflow/slurm/shards.sbatch folders.txt results
#
# folders.txt: one folder a line. Task I of N takes the folders whose place
# in the sorted list is I modulo N and writes results/TABLE-I.tsv; merge them
# with workflow/slurm/merge.sh results shards. The likelihood fit is used,
# which takes pools of different sizes (pool_sizes.txt) and missing values;
# give --method maxent after the two names for pooledhap's own estimate.
#SBATCH --job-name=pooledhap-shards
#SBATCH --time=02:00:00
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: shards.sbatch FOLDER_LIST OUTDIR [OPTIONS...]" >&2; exit 2; }
list=$1 out=$2
shift 2
task=${SLURM_ARRAY_TASK_ID:?submit it as a job array (sbatch --array=...)}
tasks=${SLURM_ARRAY_TASK_COUNT:?submit it as a job array (sbatch --array=...)}
mkdir -p "$out"
exec "${POOLEDHAP_BATCH:-pooledhap-batch}" --quiet --threads "${SLURM_CPUS_PER_TASK:-1}" \
  --method ml "$@" --shard "$task/$tasks" --folders-from "$list" \
  -o "$out/haplotypes-$task.tsv" --summary "$out/summary-$task.tsv" --ld "$out/ld-$task.tsv" \
  --alleles "$out/alleles-$task.tsv"
