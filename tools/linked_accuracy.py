#!/usr/bin/env python3
"""The likelihood fit's accuracy along a linked chromosome with read depths.

Usage:
    python3 tools/linked_accuracy.py [--batch build/pooledhap-batch]
                                     [--seed 1] [--windows 4,8,12]
                                     [--threads T] [-- EXTRA OPTIONS...]

Draws a chromosome with tools/gen_linked.py (3,000 SNPs in haplotype blocks,
40 pools of 20/50/100 individuals, depth about 60), runs
`pooledhap-batch --method ml --window W` on it for each W, and prints per W
the mean total variation distance from the truth of the fit and of
independence (the product of the allele frequencies of the fit at its
maximum, a run without EXTRA OPTIONS: the same baseline whatever EXTRA
selects), and the windows where the fit is further from the truth than
independence (what its pair terms cost). Standard library only.
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_linked  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_table(path):
    with open(path) as f:
        head = f.readline().rstrip("\n").split("\t")
        return [dict(zip(head, line.rstrip("\n").split("\t"))) for line in f]


def independence(freqs):
    dist = {"": 1.0}
    for f in freqs:
        dist = {h + a: x * (f if a == "1" else 1 - f) for h, x in dist.items() for a in "01"}
    return dist


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--batch", default=os.path.join(ROOT, "build", "pooledhap-batch"))
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--windows", default="4,8,12")
    p.add_argument("--threads", type=int, default=6)
    p.add_argument("extra", nargs="*")
    a = p.parse_args(argv)
    widths = [int(x) for x in a.windows.split(",")]
    with tempfile.TemporaryDirectory(prefix="pooledhap_linked_") as d:
        gen_linked.main(["--seed", str(a.seed), "--out", d, "--truth-windows", a.windows])
        print("| W | windows | ml TV | independence TV | ml further than independence | not ok |")
        print("|---|---|---|---|---|---|")
        for w in widths:
            out, summary = os.path.join(d, "h%d.tsv" % w), os.path.join(d, "s%d.tsv" % w)
            alleles = os.path.join(d, "a%d.tsv" % w)
            common = [a.batch, "--quiet", "--method", "ml", "--vcf", os.path.join(d, "chrom.vcf"),
                      "--pool-sizes", os.path.join(d, "sizes.txt"), "--window", str(w),
                      "--threads", str(a.threads), "--summary", summary]
            subprocess.run(common + ["-o", out, "--alleles", alleles, "--select", "0"], check=False)
            freqs = {}
            for row in read_table(alleles):
                freqs.setdefault(row["window"], []).append(float(row["frequency"]))
            subprocess.run(common + ["-o", out] + a.extra, check=False)
            truth, fit = {}, {}
            for row in read_table(os.path.join(d, "truth-%d.tsv" % w)):
                truth.setdefault(row["window"], {})[row["haplotype"][1:]] = float(row["frequency"])
            for row in read_table(out):
                fit.setdefault(row["window"], {})[row["haplotype"][1:]] = float(row["frequency"])
            bad = sum(1 for row in read_table(summary) if row["status"] != "ok" or row["stop"] != "converged")
            tv_fit, tv_ind, worse = [], [], 0
            for name, t in truth.items():
                if name not in fit:
                    continue
                ind = independence(freqs[name])
                a_fit = 0.5 * sum(abs(fit[name].get(h, 0.0) - x) for h, x in t.items())
                a_ind = 0.5 * sum(abs(ind[h] - x) for h, x in t.items())
                tv_fit.append(a_fit)
                tv_ind.append(a_ind)
                worse += a_fit > a_ind
            print("| %d | %d | %.4f | %.4f | %d | %d |" % (w, len(tv_fit), sum(tv_fit) / len(tv_fit),
                                                     sum(tv_ind) / len(tv_ind), worse, bad))
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
