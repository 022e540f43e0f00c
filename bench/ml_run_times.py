#!/usr/bin/env python3
"""Run times of pooledhap-batch --method ml, whole process.

Usage:
    python3 bench/ml_run_times.py [--batch build/pooledhap-batch] [--replicates R]
                                  [--no-twenty]

For each dense design (8, 10 and 12 loci, 50 or 60 pools of 100, Dirichlet
0.1 over all haplotypes) it draws R data sets with tools/gen_data.py (seeds 1
to R), runs the fit on each pinned to one core (taskset -c 0), and prints
the median wall time and the mean TV from the truth.  Then, unless
--no-twenty, one data set of 20 loci (100 pools of 200, the generator's
default truths) on every core the process may use.  Markdown rows on
standard output.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))
import gen_data  # noqa: E402

DENSE = [(8, 50, 100, 0.1), (10, 60, 100, 0.1), (12, 60, 100, 0.1)]


def timed_run(batch, folder, pin):
    """Wall and processor seconds of one whole-process run."""
    command = (["taskset", "-c", "0"] if pin else []) + [
        batch, "--quiet", "--method", "ml", "-o", os.path.join(folder, "h.tsv"),
        "--summary", os.path.join(folder, "s.tsv"), folder]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def tv(folder, loci):
    truth = [0.0] * (1 << loci)
    with open(os.path.join(folder, "true_freqs.txt")) as f:
        for line in f:
            h, _, p = line.split()
            truth[int(h)] = float(p)
    with open(os.path.join(folder, "h.tsv")) as f:
        rows = [line.split("\t") for line in f][1:]
    return 0.5 * sum(abs(float(r[3]) - truth[int(r[1])]) for r in rows)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--batch", default=os.path.join(ROOT, "build", "pooledhap-batch"))
    p.add_argument("--replicates", type=int, default=10)
    p.add_argument("--no-twenty", action="store_true")
    args = p.parse_args(argv)
    batch = os.path.abspath(args.batch)
    print("| design | data sets | median wall, one core | slowest | median CPU | mean TV |")
    print("|---|---|---|---|---|---|")
    for loci, pools, size, alpha in DENSE:
        times, cpus, distances = [], [], []
        for seed in range(1, args.replicates + 1):
            with tempfile.TemporaryDirectory(prefix="pooledhap_ml_bench_") as d:
                gen_data.main(["--seed", str(seed), "--loci", str(loci), "--pools", str(pools),
                               "--size", str(size), "--dirichlet", repr(alpha), "--out", d])
                wall, cpu = timed_run(batch, d, True)
                times.append(wall)
                cpus.append(cpu)
                distances.append(tv(d, loci))
        print("| %d loci, %d pools of %d, Dirichlet %g | %d | %.3f s | %.3f s | %.3f s | %.3f |"
              % (loci, pools, size, alpha, len(times), statistics.median(times), max(times),
                 statistics.median(cpus), sum(distances) / len(distances)))
        sys.stdout.flush()
    if not args.no_twenty:
        with tempfile.TemporaryDirectory(prefix="pooledhap_ml_bench_") as d:
            gen_data.main(["--seed", "1", "--loci", "20", "--pools", "100", "--size", "200",
                           "--out", d])
            wall, cpu = timed_run(batch, d, False)
        print("| 20 loci, 100 pools of 200, generator's default truth, all %d cores | 1 | %.1f s "
              "(wall) | - | %.1f s | - |" % (len(os.sched_getaffinity(0)), wall, cpu))
    return 0


if __name__ == "__main__":
    sys.exit(main())
