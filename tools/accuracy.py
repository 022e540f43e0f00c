#!/usr/bin/env python3
"""How close pooledhap's printed estimate comes to the truth it was drawn from.

Usage:
    python3 tools/accuracy.py [--binary build/pooledhap] [--jobs J]
                              [--replicates R] [--large]

For every design below it draws R data sets with tools/gen_data.py (seeds 1
to R, true haplotype frequencies from a symmetric Dirichlet), runs the tool on
each, and prints one Markdown table row per design with the means over the
data sets of

  TV     total variation distance of the printed estimate from the truth,
         half the sum of |estimate - truth| over all 2^L haplotypes; a
         haplotype that is not printed (below 0.01) counts as 0;
  gap    the largest difference, over the loci, between the allele frequency
         that the printed estimate implies (the sum of the printed
         frequencies of the haplotypes with allele 1 there) and the pools'
         mean allele frequency;
  noise  the same difference for the truth itself: how far sampling alone
         moves the pools' means from the true allele frequencies;

the same TV and gap for the truth printed as the tool prints (below 0.01 as 0,
three decimals), which is how much of them the printing alone accounts for,
and the largest gap over the data sets.  A gap well above both the noise and
the printed truth's gap is a bias of the estimate, not sampling error.
Data sets on which the tool prints "Quabb FALSE!" are counted apart and left
out of the means.  --large adds the design with 200 pools of 2000, which shows
that the gap stays with far more data (it takes a few minutes).

Each run of the tool is kept to one core (its own worker threads follow the
cores it may use), and J runs go side by side (default: half the cores this
process may use).  Standard library only.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_data  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# loci, pools, pool size, Dirichlet parameter
DESIGNS = [(3, 20, n, 0.4) for n in (10, 20, 50, 100, 200)] + [(5, 30, 100, 0.3),
                                                                 (8, 50, 100, 0.1)]
LARGE = (3, 200, 2000, 0.4)
REPORT_LINE = re.compile(r"\[(\d+)\]\t[01]+  >>([0-9.]+)")
RUN_SECONDS = 3600


def read_table(path, kind):
    with open(path) as f:
        return [[kind(v) for v in line.split()] for line in f if line.strip()]


def run_one(binary, design, seed, core):
    loci, pools, size, alpha = design
    with tempfile.TemporaryDirectory(prefix="pooledhap_accuracy_") as d:
        gen_data.main(["--seed", str(seed), "--loci", str(loci), "--pools", str(pools),
                       "--size", str(size), "--dirichlet", repr(alpha), "--out", d])
        with open(os.path.join(d, "keys"), "rb") as keys:
            p = subprocess.run([binary], cwd=d, stdin=keys, stdout=subprocess.PIPE,
                               timeout=RUN_SECONDS,
                               preexec_fn=lambda: os.sched_setaffinity(0, {core}))
        truth = [0.0] * (1 << loci)
        for h, _, f in read_table(os.path.join(d, "true_freqs.txt"), str):
            truth[int(h)] = float(f)
        counts = read_table(os.path.join(d, "counts.txt"), int)
    out = p.stdout.decode()
    if p.returncode != 0:
        return None if "Quabb FALSE!" in out else ("status %d" % p.returncode)
    estimate = [0.0] * (1 << loci)
    for k, f in REPORT_LINE.findall(out):
        estimate[int(k)] = float(f)

    def allele_frequencies(freqs):
        return [sum(f for h, f in enumerate(freqs) if h >> j & 1) for j in range(loci)]

    means = [sum(row[j] for row in counts) / (2.0 * size * pools) for j in range(loci)]
    def distance(freqs):
        return 0.5 * sum(abs(e - t) for e, t in zip(freqs, truth))

    def gap(freqs):
        return max(abs(a - m) for a, m in zip(allele_frequencies(freqs), means))

    printed_truth = [float("%.3f" % t) if t >= 0.01 else 0.0 for t in truth]
    return (distance(estimate), distance(printed_truth), gap(estimate), gap(printed_truth),
            gap(truth))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "pooledhap"))
    cores = sorted(os.sched_getaffinity(0))
    p.add_argument("--jobs", type=int, default=max(1, len(cores) // 2))
    p.add_argument("--replicates", type=int, default=20)
    p.add_argument("--large", action="store_true")
    args = p.parse_args(argv)
    binary = os.path.abspath(args.binary)
    designs = DESIGNS + ([LARGE] if args.large else [])
    jobs = max(1, min(args.jobs, len(cores)))

    work = [(d, seed) for d in designs for seed in range(1, args.replicates + 1)]
    results = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {pool.submit(run_one, binary, d, seed, cores[i % jobs]): (d, seed)
                   for i, (d, seed) in enumerate(work)}
        for f in concurrent.futures.as_completed(futures):
            results[futures[f]] = f.result()

    print("| design | data sets | refused | TV | TV of the printed truth | gap "
          "| gap of the printed truth | noise | largest gap |")
    print("|---|---|---|---|---|---|---|---|---|")
    for d in designs:
        rows = [results[(d, seed)] for seed in range(1, args.replicates + 1)]
        failed = [r for r in rows if isinstance(r, str)]
        if failed:
            raise SystemExit("unexpected outcome for %s: %s" % (d, failed[0]))
        done = [r for r in rows if r is not None]
        means = ["%.2f" % (sum(r[i] for r in done) / len(done)) if done else "-"
                 for i in range(5)]
        means.append("%.2f" % max(r[2] for r in done) if done else "-")
        print("| %d loci, %d pools of %d, Dirichlet %g | %d | %d | %s |"
              % (d + (len(rows), len(rows) - len(done), " | ".join(means))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
