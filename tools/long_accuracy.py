#!/usr/bin/env python3
"""Accuracy of the long windows (candidate lists) on a linked chromosome.

Usage:
    python3 tools/long_accuracy.py [--batch build/pooledhap-batch] [--seed 1]
                                   [--windows 16,24,32,48,64] [--threads T]
                                   [--sites 3000] [-- EXTRA OPTIONS...]

Draws a chromosome with tools/gen_linked.py in blocks of 20 to 50 SNPs
(mutation rates --rates, default 0.005 to 0.05, 40 pools of 20/50/100 individuals, depth
about 60), runs `pooledhap-batch --window W` (windows side by side) for
each W and `--window 8 --step 4` once, and prints per W the mean total
variation distance (TV) from the truth of: the fit, independence (the
fit's allele frequencies), and a Markov chain of the 8-SNP windows
(p(window k) / p(its first 4 SNPs), chained). The fit's TV is exact
(1 - sum over its candidates of min(fit, truth)); the two baselines are
estimated from --draws haplotypes drawn from the truth, E[max(0, 1 - q/p)].
Also: the truth's mass on the candidates, and the windows not ok or flagged.
Standard library only.
"""
import argparse
import json
import math
import os
import random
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


def truth_of(blocks, first, h):
    """True frequency of haplotype h (string of 0/1) over SNPs first..."""
    p, last = 1.0, first + len(h)
    for start, founders, weights, rate in blocks:
        lo, hi = max(first, start), min(last, start + len(founders[0]))
        if lo >= hi:
            continue
        part = 0.0
        for f, w in zip(founders, weights):
            q = w
            for j in range(lo, hi):
                q *= (1 - rate) if int(h[j - first]) == f[j - start] else rate
            part += q
        p *= part
    return p


def draw(rng, blocks, first, width):
    h = []
    for start, founders, weights, rate in blocks:
        lo, hi = max(first, start), min(first + width, start + len(founders[0]))
        if lo >= hi:
            continue
        f = rng.choices(founders, weights)[0]
        for j in range(lo, hi):
            a = f[j - start]
            h.append(str(1 - a if rng.random() < rate else a))
    return "".join(h)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--batch", default=os.path.join(ROOT, "build", "pooledhap-batch"))
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--windows", default="16,24,32,48,64")
    p.add_argument("--threads", type=int, default=6)
    p.add_argument("--sites", type=int, default=3000)
    p.add_argument("--draws", type=int, default=2000)
    p.add_argument("--rates", default="0.005,0.01,0.02,0.05",
                   help="the blocks' mutation rates (gen_linked.py --rates)")
    p.add_argument("extra", nargs="*")
    a = p.parse_args(argv)
    rng = random.Random(a.seed + 1000)
    with tempfile.TemporaryDirectory(prefix="pooledhap_long_") as d:
        gen_linked.main(["--seed", str(a.seed), "--out", d, "--sites", str(a.sites),
                         "--truth-windows", "", "--block-sizes", "20,50",
                         "--rates", a.rates, "--blocks-out",
                         os.path.join(d, "blocks.json")])
        blocks = json.load(open(os.path.join(d, "blocks.json")))
        common = [a.batch, "--quiet", "--vcf", os.path.join(d, "chrom.vcf"), "--pool-sizes",
                  os.path.join(d, "sizes.txt"), "--threads", str(a.threads)]
        eight = os.path.join(d, "h8.tsv")
        subprocess.run(common + ["--window", "8", "--step", "4", "-o", eight], check=False)
        short = {}  # start SNP -> {haplotype: frequency}
        starts = {}
        for row in read_table(eight):
            short.setdefault(row["start"], {})[row["haplotype"][1:]] = float(row["frequency"])
        pos = [r["start"] for r in read_table(eight)]
        order = []
        for x in pos:
            if not order or order[-1] != x:
                order.append(x)
        for k, x in enumerate(order):
            starts[4 * k] = short[x]
        print("| W | windows | fit TV | Markov TV | independence TV | truth on list | not ok | flagged | s/window |")
        print("|---|---|---|---|---|---|---|---|---|")
        for w in (int(x) for x in a.windows.split(",")):
            out, summary = os.path.join(d, "h%d.tsv" % w), os.path.join(d, "s%d.tsv" % w)
            alleles = os.path.join(d, "a%d.tsv" % w)
            subprocess.run(common + ["--window", str(w), "-o", out, "--summary", summary,
                                     "--alleles", alleles] + a.extra, check=False)
            fit, freqs = {}, {}
            for row in read_table(out):
                fit.setdefault(row["window"], {})[row["haplotype"][1:]] = float(row["frequency"])
            for row in read_table(alleles):
                freqs.setdefault(row["window"], []).append(float(row["frequency"]))
            rows = read_table(summary)
            bad = sum(1 for r in rows if r["status"] != "ok")
            flagged = sum(1 for r in rows if "cannot explain" in r["message"])
            secs = sum(float(r["seconds"]) for r in rows) / max(1, len(rows))
            tv_fit, tv_mc, tv_ind, mass = [], [], [], []
            for k, r in enumerate(rows):
                name, first = r["window"], k * w
                if name not in fit:
                    continue
                est = fit[name]
                t = {h: truth_of(blocks, first, h) for h in est}
                tv_fit.append(1.0 - sum(min(x, t[h]) for h, x in est.items()))
                mass.append(sum(t.values()))
                f = freqs[name]
                sm, si = 0.0, 0.0
                for _ in range(a.draws):
                    h = draw(rng, blocks, first, w)
                    ph = truth_of(blocks, first, h)
                    qi = 1.0
                    for j, c in enumerate(h):
                        qi *= f[j] if c == "1" else 1 - f[j]
                    qm = starts.get(first, {}).get(h[:8], 0.0)
                    for s in range(4, w - 4, 4):
                        win = starts.get(first + s, {})
                        num = win.get(h[s:s + 8], 0.0)
                        den = sum(x for g, x in win.items() if g[:4] == h[s:s + 4])
                        qm = qm * num / den if den > 0 else 0.0
                    si += max(0.0, 1 - qi / ph)
                    sm += max(0.0, 1 - qm / ph)
                tv_ind.append(si / a.draws)
                tv_mc.append(sm / a.draws)
            n = max(1, len(tv_fit))
            print("| %d | %d | %.3f | %.3f | %.3f | %.3f | %d | %d | %.3f |" % (
                w, len(tv_fit), sum(tv_fit) / n, sum(tv_mc) / n, sum(tv_ind) / n,
                sum(mass) / n, bad, flagged, secs))
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
