#!/usr/bin/env python3
"""How often the likelihood fit's intervals hold the truth.

Usage:
    python3 tools/coverage.py [--batch build/pooledhap-batch] [--sets 200]
                              [--bootstrap 200] [--threads J] [--alpha A]
                              [--designs 30x100,100x100] [--loci 4]
                              [--rare] [--rare-seeds 1-4]

For each design (loci, N pools of n individuals) it draws --sets data sets
with tools/gen_data.py (seeds 1 to sets; truths from a symmetric
Dirichlet(A), A = 0.3 by default: off the fit's family, whose haplotype
frequencies are set by allele and pair terms alone), runs pooledhap-batch
--method ml --bootstrap B on all of them at once and counts the intervals
that hold the true value:

    haplotypes   the bootstrap's lower..upper (haplotype table)
    alleles      frequency +- 1.96 se, and lower..upper of the allele table
    D            D +- 1.96 se_D (pair table), against the truth's D

--rare adds a pooled-sequencing chromosome of tools/gen_linked.py (3,000
SNPs, 40 pools of 20/50/100 individuals, depth 60, for each seed of
--rare-seeds) in windows of 4 SNPs, and counts the allele intervals of
SNPs whose true minor allele frequency is below 0.02.

Everything is drawn from fixed seeds; the same build gives the same
figures. Standard library only.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import gen_data  # noqa: E402
import gen_linked  # noqa: E402

Z = 1.959963984540054


def read_rows(path):
    with open(path) as f:
        lines = [line.rstrip("\n").split("\t") for line in f]
    head = lines[0]
    return [dict(zip(head, row)) for row in lines[1:]]


def number(text):
    return math.nan if text == "NA" else float(text)


def read_truth(folder, loci):
    truth = [0.0] * (1 << loci)
    with open(os.path.join(folder, "true_freqs.txt")) as f:
        for line in f:
            h, _, p = line.split()
            truth[int(h)] = float(p)
    return truth


def allele_truth(p, loci):
    return [sum(x for h, x in enumerate(p) if h >> j & 1) for j in range(loci)]


def pair_truth(p, a, b):
    return sum(x for h, x in enumerate(p) if h >> a & 1 and h >> b & 1)


class Tally:
    def __init__(self):
        self.held, self.total = 0, 0

    def add(self, held):
        self.held += 1 if held else 0
        self.total += 1

    def text(self):
        if self.total == 0:
            return "-"
        return "%.1f %% of %d" % (100.0 * self.held / self.total, self.total)


def run(batch, folders, work, threads, extra):
    tables = {k: os.path.join(work, k + ".tsv") for k in ("h", "s", "ld", "alleles")}
    args = [batch, "--quiet", "--method", "ml", "--threads", str(threads), "-o", tables["h"],
            "--summary", tables["s"], "--ld", tables["ld"], "--alleles", tables["alleles"]]
    args += list(extra) + folders
    done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode not in (0, 1):
        raise SystemExit("%s: exit status %d: %s" % (args[0], done.returncode,
                                                     done.stderr.decode(errors="replace")))
    return {k: read_rows(v) for k, v in tables.items()}


def by_folder(rows):
    out = {}
    for row in rows:
        out.setdefault(row["folder"], []).append(row)
    return out


def design_coverage(batch, loci, pools, size, alpha, sets, bootstrap, threads, work):
    folders, truths = [], {}
    for seed in range(1, sets + 1):
        d = os.path.join(work, "s%04d" % seed)
        gen_data.main(["--seed", str(seed), "--loci", str(loci), "--pools", str(pools),
                       "--size", str(size), "--dirichlet", repr(alpha), "--out", d])
        folders.append(d)
        truths[d] = read_truth(d, loci)
    t = run(batch, folders, work, threads, ["--bootstrap", str(bootstrap)])
    tally = {k: Tally() for k in ("hap", "hap_small", "allele_se", "allele_interval", "D")}
    width = []
    for folder, rows in by_folder(t["h"]).items():
        truth = truths[folder]
        for row in rows:
            x = truth[int(row["index"])]
            held = number(row["lower"]) <= x <= number(row["upper"])
            tally["hap"].add(held)
            if number(row["frequency"]) < 1e-6:
                tally["hap_small"].add(held)
            width.append(number(row["upper"]) - number(row["lower"]))
    for folder, rows in by_folder(t["alleles"]).items():
        f = allele_truth(truths[folder], loci)
        for row in rows:
            x, est, se = f[int(row["locus"]) - 1], number(row["frequency"]), number(row["se"])
            tally["allele_se"].add(abs(est - x) <= Z * se)
            if "lower" in row:
                tally["allele_interval"].add(number(row["lower"]) <= x <= number(row["upper"]))
    for folder, rows in by_folder(t["ld"]).items():
        p = truths[folder]
        f = allele_truth(p, loci)
        for row in rows:
            a, b = int(row["locus_a"]) - 1, int(row["locus_b"]) - 1
            D = pair_truth(p, a, b) - f[a] * f[b]
            se = number(row["se_D"])
            if se == se:
                tally["D"].add(abs(number(row["D"]) - D) <= Z * se)
    width.sort()
    return tally, width[len(width) // 2]


def rare_coverage(batch, seeds, threads, work):
    """Allele intervals of SNPs with true minor allele frequency below 0.02
    along simulated chromosomes, windows of 4 SNPs side by side."""
    se_tally, interval_tally = Tally(), Tally()
    for seed in seeds:
        d = os.path.join(work, "chrom%d" % seed)
        gen_linked.main(["--seed", str(seed), "--out", d, "--truth-windows", "4"])
        truth = {}
        with open(os.path.join(d, "truth-4.tsv")) as f:
            next(f)
            for line in f:
                window, hap, p = line.rstrip("\n").split("\t")
                for j, allele in enumerate(hap[1:]):
                    key = (window, j + 1)
                    truth[key] = truth.get(key, 0.0) + (float(p) if allele == "1" else 0.0)
        alleles = os.path.join(d, "alleles.tsv")
        args = [batch, "--quiet", "--threads", str(threads), "--vcf", os.path.join(d, "chrom.vcf"),
                "--pool-sizes", os.path.join(d, "sizes.txt"), "--window", "4",
                "--alleles", alleles, "-o", os.devnull]
        done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode not in (0, 1):
            raise SystemExit("%s: %s" % (args[0], done.stderr.decode(errors="replace")))
        for row in read_rows(alleles):
            x = truth[(row["window"], int(row["locus"]))]
            if min(x, 1.0 - x) >= 0.02:
                continue
            est, se = number(row["frequency"]), number(row["se"])
            se_tally.add(abs(est - x) <= Z * se)
            if "lower" in row:
                interval_tally.add(number(row["lower"]) <= x <= number(row["upper"]))
    return se_tally, interval_tally


def seed_range(text):
    a, _, b = text.partition("-")
    return list(range(int(a), int(b or a) + 1))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--batch", default=os.path.join(ROOT, "build", "pooledhap-batch"))
    p.add_argument("--sets", type=int, default=200)
    p.add_argument("--bootstrap", type=int, default=200)
    p.add_argument("--threads", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    p.add_argument("--alpha", type=float, default=0.3)
    p.add_argument("--loci", type=int, default=4)
    p.add_argument("--designs", default="30x100,100x100")
    p.add_argument("--rare", action="store_true")
    p.add_argument("--rare-seeds", default="1-4")
    args = p.parse_args(argv)
    print("| design | data sets | haplotype intervals | of them, estimate below 1e-6 | "
          "median width | allele, +-1.96 se | allele, lower..upper | D, +-1.96 se_D |")
    print("|---|---|---|---|---|---|---|---|")
    for design in [d for d in args.designs.split(",") if d]:
        pools, size = (int(x) for x in design.split("x"))
        with tempfile.TemporaryDirectory(prefix="pooledhap_coverage_") as work:
            tally, width = design_coverage(args.batch, args.loci, pools, size, args.alpha,
                                           args.sets, args.bootstrap, args.threads, work)
        print("| %d loci, %d pools of %d, Dirichlet %g | %d | %s | %s | %.4f | %s | %s | %s |" % (
            args.loci, pools, size, args.alpha, args.sets, tally["hap"].text(),
            tally["hap_small"].text(), width, tally["allele_se"].text(),
            tally["allele_interval"].text(), tally["D"].text()))
        sys.stdout.flush()
    if args.rare:
        with tempfile.TemporaryDirectory(prefix="pooledhap_coverage_") as work:
            se_tally, interval_tally = rare_coverage(args.batch, seed_range(args.rare_seeds),
                                                     args.threads, work)
        print()
        print("| SNPs of minor allele frequency below 0.02 | +-1.96 se | lower..upper |")
        print("|---|---|---|")
        print("| %s chromosome(s), windows of 4 | %s | %s |" % (
            args.rare_seeds, se_tally.text(), interval_tally.text()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
