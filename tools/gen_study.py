#!/usr/bin/env python3
"""A pooled-sequencing study as pipelines write it, with a known truth.

Usage:
    python3 tools/gen_study.py --seed S --out DIR [--chroms 2] [--sites 200]
                               [--pools 30] [--sizes 10,20,50,100]
                               [--depth 2,80] [--missing 0.03] [--truth-windows 4,8]

Each chromosome is a chain of haplotype blocks as gen_linked.py draws them;
pool i holds 2 n_i copies (n_i cycling through --sizes). At every SNP a
pool's depth is uniform in the --depth range and its ALT reads binomial
with the pool's allele frequency; a share --missing of the values is
missing. Among the SNPs stand records that windows must pass over: a
multi-allelic site and an indel every 25 SNPs, and every 20th SNP carries
the FILTER value LowQual. The same reads are written as

    pools.vcf        FORMAT/AD (REF and ALT reads)
    af.vcf           FORMAT/AF (ALT frequency, four decimal places) and DP
    varscan.vcf      FORMAT/RD (REF reads), AD (ALT reads, Number=1),
                     FREQ (a percentage) and DP, as VarScan writes them
    pools.sync       A:T:C:G:N:DEL counts, a "#chr pos ref P1 ..." header
    sizes.txt        pool and individuals
    truth-W.tsv      for each W of --truth-windows: window (CHR:FROM-TO of W
                     consecutive SNPs, windows side by side), haplotype (h and
                     one digit per SNP) and the true frequency

Everything comes from random.Random(S). Standard library only.
"""
import argparse
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_linked import binomial, draw_blocks, pool_counts, window_truth  # noqa: E402

BASES = "ATCG"  # the sync's column order


def chromosome(rng, name, a, n):
    """Records of one chromosome: (pos, kind, ref, alt, filter, reads) with
    reads one (r, a) or None per pool ('multi': (r, a1, a2))."""
    blocks = draw_blocks(rng, a.sites)
    counts = [pool_counts(rng, blocks, a.sites, 2 * n[i]) for i in range(a.pools)]
    lo, hi = (int(x) for x in a.depth.split(","))
    records, pos, snps = [], 0, []
    for s in range(a.sites):
        pos += rng.randint(10, 210)
        ref = rng.choice(BASES)
        alt = rng.choice([b for b in BASES if b != ref])
        reads = []
        for i in range(a.pools):
            if rng.random() < a.missing:
                reads.append(None)
                continue
            d = rng.randint(lo, hi)
            x = binomial(rng, d, counts[i][s] / (2.0 * n[i]))
            reads.append((d - x, x))
        records.append((pos, "snp", ref, alt, "LowQual" if s % 20 == 19 else "PASS", reads))
        snps.append(pos)
        if s % 25 == 12:  # a third base that outnumbers REF: multi-allelic in every form
            pos += 1
            records.append((pos, "multi", "A", "C,G", "PASS",
                            [(1, rng.randint(20, 40), rng.randint(5, 15)) for _ in range(a.pools)]))
        if s % 25 == 20:
            pos += 1
            records.append((pos, "indel", "AT", "A", "PASS",
                            [(rng.randint(5, 20), rng.randint(1, 10)) for _ in range(a.pools)]))
    return blocks, snps, records


def vcf_header(a, chroms, fields):
    lines = ["##fileformat=VCFv4.2"]
    lines += ["##contig=<ID=%s>" % c for c in chroms]
    lines.append('##FILTER=<ID=LowQual,Description="Low quality">')
    lines += fields
    lines.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT" +
                 "".join("\tP%d" % (i + 1) for i in range(a.pools)))
    return "\n".join(lines) + "\n"


def ad_value(reads):
    return "." if reads is None else ",".join(str(x) for x in reads)


def varscan_value(reads):
    if reads is None:
        return ".:.:.:."
    r, alt = reads[0], sum(reads[1:])
    d = r + alt
    freq = "%.2f%%" % (100.0 * alt / d) if d > 0 else "."
    return "%d:%d:%s:%d" % (r, alt, freq, d)


def af_value(reads):
    if reads is None:
        return ".:."
    r, alt = reads[0], sum(reads[1:])
    d = r + alt
    # ALT frequencies, as many as the record has ALT alleles, to four places
    return "%s:%d" % (",".join("%.4f" % (x / d) for x in reads[1:]), d)


def sync_value(kind, ref, alt, reads):
    if reads is None:
        return ".:.:.:.:.:."
    n = [0] * 6
    if kind == "indel":
        n[BASES.index("A")], n[5] = reads
    else:
        for base, x in zip([ref] + alt.split(","), reads):
            n[BASES.index(base)] = x
    return ":".join(str(x) for x in n)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--chroms", type=int, default=2)
    p.add_argument("--sites", type=int, default=200)
    p.add_argument("--pools", type=int, default=30)
    p.add_argument("--sizes", default="10,20,50,100")
    p.add_argument("--depth", default="2,80")
    p.add_argument("--missing", type=float, default=0.03)
    p.add_argument("--truth-windows", default="4,8")
    a = p.parse_args(argv)
    rng = random.Random(a.seed)
    sizes = [int(x) for x in a.sizes.split(",")]
    n = [sizes[i % len(sizes)] for i in range(a.pools)]
    os.makedirs(a.out, exist_ok=True)
    chroms = ["chr%d" % (c + 1) for c in range(a.chroms)]
    study = [(c,) + chromosome(rng, c, a, n) for c in chroms]
    with open(os.path.join(a.out, "sizes.txt"), "w") as f:
        f.write("pool\tindividuals\n" + "".join("P%d\t%d\n" % (i + 1, n[i]) for i in range(a.pools)))
    forms = {
        "pools.vcf": (['##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">'],
                      "AD", lambda kind, ref, alt, r: ad_value(r)),
        "af.vcf": (['##FORMAT=<ID=AF,Number=A,Type=Float,Description="ALT frequency">',
                    '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">'],
                   "AF:DP", lambda kind, ref, alt, r: af_value(r)),
        "varscan.vcf": (['##FORMAT=<ID=RD,Number=1,Type=Integer,Description="Reference depth">',
                         '##FORMAT=<ID=AD,Number=1,Type=Integer,Description="Variant depth">',
                         '##FORMAT=<ID=FREQ,Number=1,Type=String,Description="Variant frequency">',
                         '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">'],
                        "RD:AD:FREQ:DP", lambda kind, ref, alt, r: varscan_value(r)),
    }
    for name, (fields, keys, value) in forms.items():
        with open(os.path.join(a.out, name), "w") as f:
            f.write(vcf_header(a, chroms, fields))
            for chrom, _, _, records in study:
                for pos, kind, ref, alt, filt, reads in records:
                    f.write("\t".join([chrom, str(pos), ".", ref, alt, ".", filt, ".", keys] +
                                      [value(kind, ref, alt, r) for r in reads]) + "\n")
    with open(os.path.join(a.out, "pools.sync"), "w") as f:
        f.write("#chr\tpos\tref" + "".join("\tP%d" % (i + 1) for i in range(a.pools)) + "\n")
        for chrom, _, _, records in study:
            for pos, kind, ref, alt, filt, reads in records:
                f.write("\t".join([chrom, str(pos), ref[0]] +
                                  [sync_value(kind, ref, alt, r) for r in reads]) + "\n")
    for w in (int(x) for x in a.truth_windows.split(",") if x):
        with open(os.path.join(a.out, "truth-%d.tsv" % w), "w") as f:
            f.write("window\thaplotype\tfrequency\n")
            for chrom, blocks, snps, _ in study:
                for first in range(0, len(snps) - w + 1, w):
                    name = "%s:%d-%d" % (chrom, snps[first], snps[first + w - 1])
                    for h, x in sorted(window_truth(blocks, first, w).items()):
                        f.write("%s\th%s\t%.10g\n" % (name, h, x))
    return 0


if __name__ == "__main__":
    sys.exit(main())
