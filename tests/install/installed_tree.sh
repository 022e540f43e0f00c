#!/usr/bin/env bash
# A user without root builds the project, installs it under a prefix of their
# own with `cmake --install BUILD --prefix P`, reads a VCF with the installed
# program, moves the tree and reads it again. Run as root, every step runs as
# the unprivileged user nobody, on a copy of the sources that nobody can
# read, so that a write outside the user's own directory fails as it would
# for them. Exit 77 (skipped) when no folder that nobody can enter is found.
#
#   installed_tree.sh CMAKE SOURCE_DIR [CXX_COMPILER]
set -euo pipefail
cmake=$1
source_dir=$2
compiler=${3:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
as_user=()
run() { env HOME="$work" "${as_user[@]}" "$@"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
if [ "$(id -u)" -eq 0 ]; then
  uid=$(id -u nobody 2>/dev/null || echo 65534)
  as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
  # The clone may lie where nobody cannot enter (root's home, a folder of
  # mode 700), and so may TMPDIR: the user gets a copy of the sources in a
  # folder of their own under /tmp.
  if ! run test -x "$work"; then
    rm -rf "$work"
    work=$(mktemp -d /tmp/pooledhap-install.XXXXXX)
  fi
  chown "$uid:$uid" "$work"
  if ! run test -x "$work"; then
    echo "SKIPPED: the unprivileged user $uid cannot enter $work"
    exit 77
  fi
  mkdir "$work/source"
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -co --exclude-standard -z | tar --null -cf - -T -) |
      tar -xf - -C "$work/source"
  else
    tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$work/source"
  fi
  chown -R "$uid:$uid" "$work/source"
  source_dir=$work/source
fi

configure=(-S "$source_dir" -B "$work/build" -DPOOLEDHAP_TESTS=OFF -DPOOLEDHAP_VCF=ON)
[ -z "$compiler" ] || configure+=(-DCMAKE_CXX_COMPILER="$compiler")
run "$cmake" "${configure[@]}" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure as an unprivileged user"; }
run "$cmake" --build "$work/build" -j 4 >"$work/build.log" 2>&1 ||
  { tail -n 30 "$work/build.log"; fail "build as an unprivileged user"; }
run "$cmake" --install "$work/build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install --prefix as an unprivileged user"; }
while IFS= read -r file; do
  case $file in "$work/prefix/"*) ;; *) fail "installed outside the prefix: $file" ;; esac
done <"$work/build/install_manifest.txt"
for f in bin/pooledhap bin/pooledhap-batch bin/pooledhap-figures share/man/man1/pooledhap.1 \
  share/man/man1/pooledhap-batch.1 share/pooledhap/workflow/Snakefile \
  share/pooledhap/workflow/slurm/regions.sbatch; do
  [ -f "$work/prefix/$f" ] || fail "not installed: $f"
done

# Two pools of 10 individuals at four SNPs, read depths in AD.
mkdir "$work/study"
printf '##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n' >"$work/study/pools.vcf"
printf '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Read depths">\n' >>"$work/study/pools.vcf"
printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tP1\tP2\tP3\n' >>"$work/study/pools.vcf"
for site in "100 A G 10,10 5,15 12,8" "200 C T 4,16 11,9 9,11" "300 G A 15,5 7,13 10,10" \
  "400 T C 8,12 14,6 6,14"; do
  read -r pos ref alt a b c <<<"$site"
  printf 'chr1\t%s\t.\t%s\t%s\t.\tPASS\t.\tAD\t%s\t%s\t%s\n' "$pos" "$ref" "$alt" "$a" "$b" "$c" \
    >>"$work/study/pools.vcf"
done
printf 'P1 10\nP2 10\nP3 10\n' >"$work/study/sizes.txt"
chown -R "$(stat -c %u:%g "$work")" "$work/study"

# read_vcf PREFIX TABLE: the installed program's haplotype table of the study.
read_vcf() {
  (cd "$work/study" && run "$1/bin/pooledhap-batch" --quiet --method ml --vcf pools.vcf \
    --pool-sizes sizes.txt --window 2 -o "$2") || fail "$1/bin/pooledhap-batch --vcf exited with $?"
  [ "$(wc -l <"$work/study/$2")" -eq 9 ] || { cat "$work/study/$2"; fail "$2 holds not 2 windows of 4 rows"; }
}
read_vcf "$work/prefix" installed.tsv
# The moved tree stands alone: neither the prefix nor the build is left.
run mv "$work/prefix" "$work/moved"
run rm -rf "$work/build"
read_vcf "$work/moved" moved.tsv
cmp "$work/study/installed.tsv" "$work/study/moved.tsv" || fail "the moved tree reads the VCF differently"
(cd "$source_dir/examples/five-pools" && "$work/moved/bin/pooledhap" <keys >"$work/console.out") ||
  fail "the moved console tool"
grep -q "entropy= 1.373257" "$work/console.out" || fail "the moved console tool's report"
echo "installed as uid $(run id -u) under a prefix of its own, moved, and read the VCF both times"
