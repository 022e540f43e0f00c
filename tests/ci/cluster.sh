#!/usr/bin/env bash
# Stage 8: the cluster recipes run as written. On the pooled-sequencing
# example (bgzipped and indexed) and on generated folders of unequal pools:
# the Snakemake workflow run locally, then a one-node Slurm (munge, slurmctld
# and slurmd started here, in a folder of their own, on ports of their own)
# runs the region recipe with an array one task too large, the folder-shard
# recipe, and the workflow with one Slurm job per region; every merged table
# must be the same bytes as one run of pooledhap-batch over the same input
# (the summary without its seconds). As root the stage installs snakemake,
# slurm-wlm and munge when they are missing; as another user without them it
# is skipped with the reason.
source "$(dirname "$0")/lib.sh"

need=()
command -v snakemake >/dev/null || need+=(snakemake)
command -v slurmctld >/dev/null && command -v sbatch >/dev/null || need+=(slurm-wlm)
command -v munged >/dev/null || need+=(munge)
command -v bgzip >/dev/null && command -v tabix >/dev/null || need+=(tabix)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    note "skipped: needs ${need[*]} (as root: apt-get install -y ${need[*]})"
    stage_done "skipped"
    exit 0
  fi
  apt_install "${need[@]}"
fi
if [ "$(id -u)" -ne 0 ]; then
  note "skipped: starting slurmctld and slurmd needs root"
  stage_done "skipped"
  exit 0
fi

note "build build/ (Release)"
release_build pooledhap-batch
BATCH="$ROOT/build/pooledhap-batch"
work=$(mktemp -d "${TMPDIR:-/tmp}/pooledhap-cluster.XXXXXX")
slurm_dir=$work/slurm
cleanup() {
  for pid in "$slurm_dir"/slurmd.pid "$slurm_dir"/slurmctld.pid "$slurm_dir"/munge/munged.pid; do
    [ -f "$pid" ] && kill "$(cat "$pid")" 2>/dev/null
  done
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# ---- the inputs -------------------------------------------------------
bgzip -c "$ROOT/examples/pool-seq/pools.vcf" >pools.vcf.gz
tabix -p vcf pools.vcf.gz
cp "$ROOT/examples/pool-seq/sizes.txt" sizes.txt
printf 'chr1\nchr2\n' >regions.txt
mkdir folders
for k in 1 2 3 4 5 6 7; do
  python3 "$ROOT/tools/gen_data.py" --seed "$k" --loci $((2 + k % 4)) --pools 12 --size 30 \
    --out "folders/set-$k" >/dev/null
  # pools of 10 to 40 individuals: the values of a pool of 30 read as the same counts
  # are not needed; the fit takes whatever sizes the file gives
  awk 'BEGIN { for (i = 0; i < 12; i++) printf "%d\n", 10 + 10 * (i % 4) }' >"folders/set-$k/pool_sizes.txt"
done
ls -d folders/*/ | LC_ALL=C sort >folders.txt

# ---- one run over each input: what every merge must give ---------------
window_options=(--window 4 --step 1)
mkdir single
"$BATCH" --quiet --vcf pools.vcf.gz --pool-sizes sizes.txt "${window_options[@]}" \
  -o single/haplotypes.tsv --summary single/summary.tsv --ld single/ld.tsv \
  --alleles single/alleles.tsv --windows single/windows.tsv || fail "the single window run"
mkdir single-folders
"$BATCH" --quiet --method ml --folders-from folders.txt -o single-folders/haplotypes.tsv \
  --summary single-folders/summary.tsv --ld single-folders/ld.tsv \
  --alleles single-folders/alleles.tsv || fail "the single folder run"

without_seconds() {
  awk -F '\t' -v OFS='\t' 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "seconds") s = i }
    { out = ""; for (i = 1; i <= NF; i++) if (i != s) out = out (out == "" && i == 1 ? "" : OFS) $i; print out }' "$1"
}
# same_tables EXPECTED_DIR MERGED_DIR WHAT TABLE...
same_tables() {
  local expected=$1 merged=$2 what=$3
  shift 3
  for t in "$@"; do
    if [ "$t" = summary ]; then
      cmp -s <(without_seconds "$expected/$t.tsv") <(without_seconds "$merged/$t.tsv") ||
        fail "$what: $t.tsv differs from one run's"
    else
      cmp -s "$expected/$t.tsv" "$merged/$t.tsv" || fail "$what: $t.tsv differs from one run's"
    fi
  done
  note "$what: the merged tables are one run's ($*)"
}
window_tables=(haplotypes summary ld alleles windows)

# ---- the workflow, locally -----------------------------------------------
cat >workflow.yaml <<EOF
vcf: pools.vcf.gz
sizes: sizes.txt
regions: regions.txt
window: 4
step: 1
threads: 2
out: local
pooledhap_batch: $BATCH
EOF
snakemake -s "$ROOT/workflow/Snakefile" --configfile workflow.yaml --cores 2 -q \
  >snakemake-local.log 2>&1 || { tail -n 30 snakemake-local.log; fail "the workflow, locally"; }
same_tables single local "the workflow, locally" "${window_tables[@]}"
for f in haplotypes ld fits; do
  [ -s "local/figures/$f.svg" ] || fail "the workflow drew no local/figures/$f.svg"
done

# ---- a one-node Slurm ----------------------------------------------------
mkdir -p "$slurm_dir"/{state,spool,log,munge}
chmod 700 "$slurm_dir/munge"
dd if=/dev/urandom of="$slurm_dir/munge.key" bs=1024 count=1 status=none
chmod 400 "$slurm_dir/munge.key"
munged --force --key-file="$slurm_dir/munge.key" --socket="$slurm_dir/munge/munge.socket" \
  --pid-file="$slurm_dir/munge/munged.pid" --log-file="$slurm_dir/log/munged.log" \
  --seed-file="$slurm_dir/munge/seed" || fail "munged did not start"
host=$(hostname -s)
port=$((20000 + RANDOM % 20000))
cat >"$slurm_dir/slurm.conf" <<EOF
ClusterName=pooledhap
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$slurm_dir/munge/munge.socket
StateSaveLocation=$slurm_dir/state
SlurmdSpoolDir=$slurm_dir/spool
SlurmctldPidFile=$slurm_dir/slurmctld.pid
SlurmdPidFile=$slurm_dir/slurmd.pid
SlurmctldLogFile=$slurm_dir/log/slurmctld.log
SlurmdLogFile=$slurm_dir/log/slurmd.log
SlurmctldPort=$port
SlurmdPort=$((port + 1))
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
$(slurmd -C | head -n 1) State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$slurm_dir/slurm.conf
slurmctld || fail "slurmctld did not start ($(tail -n 5 "$slurm_dir/log/slurmctld.log"))"
slurmd || fail "slurmd did not start ($(tail -n 5 "$slurm_dir/log/slurmd.log"))"
for _ in $(seq 60); do
  sinfo -h -o %T 2>/dev/null | grep -qx idle && break
  sleep 1
done
sinfo -h -o %T | grep -qx idle || fail "the Slurm node did not come up: $(sinfo 2>&1 | tail -n 2)"
note "a one-node Slurm runs ($(sinfo -h -o '%c CPUs on %N'))"
export POOLEDHAP_BATCH=$BATCH

# The region recipe as the docs give it, its array one task larger than the
# list: the extra task has nothing to do and must not fail the job.
tasks=$(grep -c '^[^#]' regions.txt)
sbatch --wait --quiet --array=0-"$tasks" --cpus-per-task=2 -o 'regions-%a.out' \
  "$ROOT/workflow/slurm/regions.sbatch" pools.vcf.gz sizes.txt regions.txt by-region \
  "${window_options[@]}" || { cat regions-*.out; fail "the region recipe on Slurm"; }
"$ROOT/workflow/slurm/merge.sh" by-region regions || fail "merge.sh by-region regions"
same_tables single by-region "the region recipe on Slurm" "${window_tables[@]}"

sbatch --wait --quiet --array=0-2 --cpus-per-task=1 -o 'shards-%a.out' \
  "$ROOT/workflow/slurm/shards.sbatch" folders.txt by-shard ||
  { cat shards-*.out; fail "the shard recipe on Slurm"; }
"$ROOT/workflow/slurm/merge.sh" by-shard shards || fail "merge.sh by-shard shards"
same_tables single-folders by-shard "the shard recipe on Slurm" haplotypes summary ld alleles

sed -i 's/^out: local$/out: on-slurm/' workflow.yaml
snakemake -s "$ROOT/workflow/Snakefile" --configfile workflow.yaml --jobs 4 -q \
  --cluster-sync "sbatch --wait --quiet --cpus-per-task={threads} -o slurm-%j.out" \
  >snakemake-slurm.log 2>&1 || { tail -n 30 snakemake-slurm.log; fail "the workflow on Slurm"; }
same_tables single on-slurm "the workflow on Slurm" "${window_tables[@]}"
stage_done
