#!/usr/bin/env python3
"""How well the r2 of --ld-distance follows the truth, beside the windows'.

Usage:
    python3 tools/pair_accuracy.py --truth DIR/truth-pairs.tsv --pairs PAIRS.tsv
                                   [--windows WINDOW_LD.tsv]

TRUTH is the pair truth of tools/gen_linked.py (--truth-pairs BP): pos_a,
pos_b, D, r2 of the pairs inside one block; every other pair is
independent (r2 = 0). PAIRS is the pair table of --ld-distance, WINDOWS the
--ld table of a window run on the same VCF. Prints the Pearson correlation
of the estimated with the true r2: over every pair of PAIRS, and over the
pairs the windows hold, for both tables (the same pairs, each estimated
once by the pair fit and, averaged over the windows that hold it, by the
window fit). Standard library only.
"""
import argparse
import gzip
import math
import sys


def rows(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        head = f.readline().rstrip("\n").split("\t")
        for line in f:
            yield dict(zip(head, line.rstrip("\n").split("\t")))


def r2_by_pair(path):
    """{(pos_a, pos_b): mean r2} over the rows that give a number."""
    sums = {}
    for row in rows(path):
        try:
            x = float(row["r2"])
        except ValueError:
            continue
        if math.isfinite(x):
            key = (int(row["pos_a"]), int(row["pos_b"]))
            s = sums.setdefault(key, [0.0, 0])
            s[0] += x
            s[1] += 1
    return {k: s / n for k, (s, n) in sums.items()}


def pearson(xs, ys):
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    sxx = sum((x - mx) ** 2 for x in xs)
    syy = sum((y - my) ** 2 for y in ys)
    return sxy / math.sqrt(sxx * syy)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--truth", required=True)
    p.add_argument("--pairs", required=True)
    p.add_argument("--windows")
    a = p.parse_args(argv)
    truth = {(int(r["pos_a"]), int(r["pos_b"])): float(r["r2"]) for r in rows(a.truth)}
    pairs = r2_by_pair(a.pairs)
    keys = sorted(pairs)
    print("| pairs | estimate | correlation with the true r2 |")
    print("|---|---|---|")
    print("| %d (every pair of --ld-distance) | pair fit | %.4f |"
          % (len(keys), pearson([pairs[k] for k in keys], [truth.get(k, 0.0) for k in keys])))
    if a.windows:
        windows = r2_by_pair(a.windows)
        shared = sorted(k for k in windows if k in pairs)
        t = [truth.get(k, 0.0) for k in shared]
        print("| %d (those the windows hold) | pair fit | %.4f |"
              % (len(shared), pearson([pairs[k] for k in shared], t)))
        print("| %d (those the windows hold) | window fit | %.4f |"
              % (len(shared), pearson([windows[k] for k in shared], t)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
