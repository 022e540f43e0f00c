#!/usr/bin/env python3
"""Self-check of gen_linked.py: every window's truth sums to 1, the pools'
counts follow it (allele frequencies within 4.5 standard errors over 6,000
copies), a pair's truth is the D and r2 of its window's, and the same seed
writes the same files."""
import filecmp
import os
import random
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_linked  # noqa: E402


def main():
    rng = random.Random(5)
    blocks = gen_linked.draw_blocks(rng, 40)
    counts = [gen_linked.pool_counts(rng, blocks, 40, 2000) for _ in range(3)]
    bad = 0
    for first in range(0, 40, 4):
        truth = gen_linked.window_truth(blocks, first, 4)
        if abs(sum(truth.values()) - 1.0) > 1e-12:
            print("window %d: truth sums to %r" % (first, sum(truth.values())))
            bad += 1
        for j in range(4):
            f = sum(x for h, x in truth.items() if h[j] == "1")
            seen = sum(c[first + j] for c in counts) / 6000.0
            if abs(seen - f) > 4.5 * (f * (1 - f) / 6000.0) ** 0.5 + 1e-9:
                print("SNP %d: drawn %.4f, truth %.4f" % (first + j, seen, f))
                bad += 1
        # Every pair of the window inside one block: D and r2 from the window's
        # haplotypes against pair_truth.
        for j in range(4):
            for k in range(j + 1, 4):
                block = [b for b in blocks if b[0] <= first + j < b[0] + len(b[1][0])][0]
                if first + k >= block[0] + len(block[1][0]):
                    continue
                fa = sum(x for h, x in truth.items() if h[j] == "1")
                fb = sum(x for h, x in truth.items() if h[k] == "1")
                d = sum(x for h, x in truth.items() if h[j] == h[k] == "1") - fa * fb
                got = gen_linked.pair_truth(block[1], block[2], block[3], first + j - block[0],
                                            first + k - block[0])
                want = (d, d * d / (fa * (1 - fa) * fb * (1 - fb)))
                if any(abs(g - w) > 1e-12 for g, w in zip(got, want)):
                    print("pair %d, %d: truth %r, from the window %r" % (first + j, first + k, got, want))
                    bad += 1
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
        for d in (a, b):
            gen_linked.main(["--seed", "3", "--out", d, "--sites", "30", "--pools", "4",
                             "--truth-windows", "4", "--truth-pairs", "500"])
        for name in ("chrom.vcf", "sizes.txt", "truth-4.tsv", "truth-pairs.tsv"):
            if not filecmp.cmp(os.path.join(a, name), os.path.join(b, name), shallow=False):
                print("%s differs between two runs of one seed" % name)
                bad += 1
    print("gen_linked: %d problems" % bad)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
