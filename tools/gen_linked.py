#!/usr/bin/env python3
"""A pooled-sequencing chromosome with haplotype blocks and a known truth.

Usage:
    python3 tools/gen_linked.py --seed S --out DIR [--sites 3000] [--pools 40]
                                [--sizes 20,50,100] [--depth 60]
                                [--truth-windows 4,8,12] [--truth-pairs BP]

The population is a chain of independent blocks of 4 to 16 SNPs. Each block
has 2 to 6 founder haplotypes with Dirichlet(1) weights; a copy takes one
founder and then flips each of its alleles with the block's mutation rate
(0.005 to 0.25: blocks of strong and of weak linkage). Pool i holds 2 n_i
copies (n_i cycling through --sizes); at every SNP its depth is uniform in
[depth / 2, 3 depth / 2] and the alternative reads are binomial with the
pool's allele frequency (draws of 40 trials or more: the rounded normal
approximation). Written into DIR:

    chrom.vcf       one sample a pool, FORMAT/AD, biallelic SNPs only
    sizes.txt       pool and individuals
    truth-W.tsv     for each W of --truth-windows: window (CHR:FROM-TO, the
                    tool's name of the window of W consecutive SNPs, windows
                    side by side), haplotype (h and one digit per SNP, the
                    first SNP first) and the true frequency in the population
    truth-pairs.tsv with --truth-pairs BP: pos_a, pos_b, D and r2 of every
                    pair of SNPs at most BP apart within one block (pairs of
                    two blocks are independent: D = r2 = 0)

Everything comes from random.Random(S): the same arguments give the same
files. Standard library only.
"""
import argparse
import os
import random
import sys


RATES = (0.005, 0.02, 0.05, 0.1, 0.25)


def draw_blocks(rng, sites, smallest=4, largest=16, rates=RATES):
    """[(first site, founders (lists of 0/1), weights, mutation rate)]."""
    blocks, s = [], 0
    while s < sites:
        size = min(rng.randint(smallest, largest), sites - s)
        k = rng.randint(2, 6)
        founders = [[rng.random() < 0.5 for _ in range(size)] for _ in range(k)]
        for j in range(size):  # every SNP polymorphic among the founders
            if all(f[j] == founders[0][j] for f in founders):
                founders[rng.randrange(k)][j] = not founders[0][j]
        w = [rng.gammavariate(1.0, 1.0) for _ in range(k)]
        total = sum(w)
        rate = rng.choice(rates)
        blocks.append((s, founders, [x / total for x in w], rate))
        s += size
    return blocks


def binomial(rng, n, p):
    """Exact below 40 trials, else the rounded normal approximation (speed)."""
    return sum(1 for _ in range(n) if rng.random() < p) if n < 40 else \
        max(0, min(n, round(rng.gauss(n * p, (n * p * (1 - p)) ** 0.5))))


def pool_counts(rng, blocks, sites, copies):
    """Allele-1 counts of one pool at every SNP."""
    counts = [0] * sites
    for first, founders, weights, rate in blocks:
        picks = [0] * len(founders)
        for f in rng.choices(range(len(founders)), weights, k=copies):
            picks[f] += 1
        for j in range(len(founders[0])):
            c = 0
            for f, n in enumerate(picks):
                if n:
                    c += binomial(rng, n, 1 - rate if founders[f][j] else rate)
            counts[first + j] = c
    return counts


def window_truth(blocks, first, width):
    """{haplotype string: frequency} over SNPs first .. first + width - 1."""
    dist = {"": 1.0}
    for start, founders, weights, rate in blocks:
        lo, hi = max(first, start), min(first + width, start + len(founders[0]))
        if lo >= hi:
            continue
        part = {}
        for h in range(1 << (hi - lo)):
            p = 0.0
            for f, w in zip(founders, weights):
                q = w
                for j in range(lo, hi):
                    a = h >> (j - lo) & 1
                    q *= (1 - rate) if a == f[j - start] else rate
                p += q
            part["".join(str(h >> (j - lo) & 1) for j in range(lo, hi))] = p
        dist = {a + b: x * y for a, x in dist.items() for b, y in part.items()}
    return dist


def pair_truth(founders, weights, rate, j, k):
    """(D, r2) of SNPs j and k of one block, allele 1 against allele 1."""
    q = [[(1 - rate) if f[x] else rate for x in (j, k)] for f in founders]
    pa = sum(w * a for w, (a, _) in zip(weights, q))
    pb = sum(w * b for w, (_, b) in zip(weights, q))
    d = sum(w * a * b for w, (a, b) in zip(weights, q)) - pa * pb
    return d, d * d / (pa * (1 - pa) * pb * (1 - pb))


def write_pair_truth(path, blocks, positions, distance):
    with open(path, "w") as f:
        f.write("pos_a\tpos_b\tD\tr2\n")
        for start, founders, weights, rate in blocks:
            size = len(founders[0])
            for j in range(size):
                for k in range(j + 1, size):
                    if positions[start + k] - positions[start + j] > distance:
                        break
                    d, r2 = pair_truth(founders, weights, rate, j, k)
                    f.write("%d\t%d\t%.10g\t%.10g\n" % (positions[start + j], positions[start + k], d, r2))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--sites", type=int, default=3000)
    p.add_argument("--pools", type=int, default=40)
    p.add_argument("--sizes", default="20,50,100")
    p.add_argument("--depth", type=int, default=60)
    p.add_argument("--truth-windows", default="4,8,12")
    p.add_argument("--truth-pairs", type=int, default=0)
    p.add_argument("--block-sizes", default="4,16", help="smallest,largest SNPs of a block")
    p.add_argument("--rates", default=",".join(str(r) for r in RATES),
                   help="the mutation rates a block draws from")
    p.add_argument("--blocks-out", help="the population's blocks as JSON (first, founders, "
                   "weights, rate), for truths of any window")
    a = p.parse_args(argv)
    smallest, largest = (int(x) for x in a.block_sizes.split(","))
    rates = tuple(float(x) for x in a.rates.split(","))
    rng = random.Random(a.seed)
    sizes = [int(x) for x in a.sizes.split(",")]
    if a.sites < 1 or a.pools < 2 or min(sizes) < 1 or a.depth < 2:
        print("gen_linked.py: sites >= 1, pools >= 2, sizes >= 1, depth >= 2", file=sys.stderr)
        return 2
    os.makedirs(a.out, exist_ok=True)
    blocks = draw_blocks(rng, a.sites, smallest, largest, rates)
    if a.blocks_out:
        import json
        with open(a.blocks_out, "w") as f:
            json.dump([[b[0], [[int(x) for x in g] for g in b[1]], b[2], b[3]] for b in blocks], f)
    n = [sizes[i % len(sizes)] for i in range(a.pools)]
    counts = [pool_counts(rng, blocks, a.sites, 2 * n[i]) for i in range(a.pools)]
    positions = []
    pos = 0
    for _ in range(a.sites):
        pos += rng.randint(10, 210)
        positions.append(pos)
    with open(os.path.join(a.out, "sizes.txt"), "w") as f:
        f.write("pool\tindividuals\n")
        for i in range(a.pools):
            f.write("P%d\t%d\n" % (i + 1, n[i]))
    with open(os.path.join(a.out, "chrom.vcf"), "w") as f:
        f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1>\n"
                "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT")
        f.write("".join("\tP%d" % (i + 1) for i in range(a.pools)) + "\n")
        for s in range(a.sites):
            row = ["chr1", str(positions[s]), "snp%d" % (s + 1), "ACGT"[s % 4], "ACGT"[(s + 1) % 4],
                   ".", "PASS", ".", "AD"]
            for i in range(a.pools):
                d = rng.randint(a.depth // 2, a.depth + a.depth // 2)
                alt = binomial(rng, d, counts[i][s] / (2.0 * n[i]))
                row.append("%d,%d" % (d - alt, alt))
            f.write("\t".join(row) + "\n")
    for w in (int(x) for x in a.truth_windows.split(",") if x):
        with open(os.path.join(a.out, "truth-%d.tsv" % w), "w") as f:
            f.write("window\thaplotype\tfrequency\n")
            for first in range(0, a.sites - w + 1, w):
                name = "chr1:%d-%d" % (positions[first], positions[first + w - 1])
                for h, x in sorted(window_truth(blocks, first, w).items()):
                    f.write("%s\th%s\t%.10g\n" % (name, h, x))
    if a.truth_pairs > 0:
        write_pair_truth(os.path.join(a.out, "truth-pairs.tsv"), blocks, positions, a.truth_pairs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
