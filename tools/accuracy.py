#!/usr/bin/env python3
"""How close each method's estimate comes to the truth it was drawn from.

Usage:
    python3 tools/accuracy.py [--batch build/pooledhap-batch] [--jobs J]
                              [--replicates R] [--large] [--dense] [--ld]
                              [--coverage] [--recovery] [--methods ml,maxent]

For every design below it draws R data sets with tools/gen_data.py (seeds 1
to R, true haplotype frequencies from a symmetric Dirichlet), runs
pooledhap-batch on each with each method (maxent is the console tool's
estimate, to the last bit; ml the likelihood fit), and prints one Markdown
table row per design with the means over the data sets of

  TV     total variation distance of the estimate from the truth, half the
         sum of |estimate - truth| over all 2^L haplotypes (every frequency
         of the haplotype table, none left out);
  gap    the summary's max_allele_gap: the largest difference, over the
         loci, between the allele frequency that the estimate implies and
         the pools' mean allele frequency;
  noise  the same difference for the truth itself: how far sampling alone
         moves the pools' means from the true allele frequencies;

and the number of data sets each method refused (not counted in its means).

--dense     adds the dense designs (8, 10 and 12 loci, Dirichlet 0.1) with
            the median run time of each method, one core, whole process;
--ld        the generator's default truths (a few common haplotypes, strong
            linkage disequilibrium), 30 pools of 100, 2 to 12 loci, 10 seeds;
--coverage  400 data sets from truths inside the likelihood fit's family
            (6 loci, 100 pools of 50): how often the 95 % intervals from the
            allele frequencies' standard errors and from se_D hold the truth;
--recovery  one such truth with 2,000 pools of 1,000: the TV of the fit.

Each run is kept to one core, and J runs go side by side (default: half the
cores this process may use).  Standard library only.
"""
import argparse
import concurrent.futures
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_data  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# loci, pools, pool size, Dirichlet parameter
DESIGNS = ([(3, 20, n, 0.4) for n in (5, 10, 15, 20, 50, 100, 200)] +
           [(5, 30, 50, 0.3), (5, 30, 100, 0.3), (8, 50, 50, 0.1), (8, 50, 100, 0.1)])
LARGE = (3, 200, 2000, 0.4)
DENSE = [(8, 50, 100, 0.1), (10, 60, 100, 0.1), (12, 60, 100, 0.1)]
RUN_SECONDS = 3600


def read_rows(path):
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f][1:]


def number(text):
    """A table's number; NaN for NA (a value the estimate does not give)."""
    return math.nan if text == "NA" else float(text)


def run_batch(batch, folder, method, core, extra=()):
    """One whole-process run; returns (summary row, haplotype rows, pair rows,
    allele rows, seconds)."""
    tables = {name: os.path.join(folder, "%s-%s.tsv" % (method, name))
              for name in ("h", "s", "ld", "alleles")}
    args = [batch, "--quiet", "--method", method, "-o", tables["h"], "--summary", tables["s"],
            "--ld", tables["ld"], "--alleles", tables["alleles"]]
    args += list(extra) + [folder]
    start = time.monotonic()
    run = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         timeout=RUN_SECONDS, preexec_fn=lambda: os.sched_setaffinity(0, {core}))
    seconds = time.monotonic() - start
    if run.returncode not in (0, 1):
        raise SystemExit("%s: exit status %d: %s" % (" ".join(args), run.returncode,
                                                     run.stderr.decode(errors="replace")))
    return (read_rows(tables["s"])[0], read_rows(tables["h"]), read_rows(tables["ld"]),
            read_rows(tables["alleles"]), seconds)


def read_truth(folder, loci):
    truth = [0.0] * (1 << loci)
    with open(os.path.join(folder, "true_freqs.txt")) as f:
        for line in f:
            h, _, p = line.split()
            truth[int(h)] = float(p)
    return truth


def pool_means(folder, loci, size):
    with open(os.path.join(folder, "counts.txt")) as f:
        counts = [[int(v) for v in line.split()] for line in f if line.strip()]
    return [sum(row[j] for row in counts) / (2.0 * size * len(counts)) for j in range(loci)]


def allele_frequencies(freqs, loci):
    return [sum(p for h, p in enumerate(freqs) if h >> j & 1) for j in range(loci)]


def total_variation(a, b):
    return 0.5 * sum(abs(x - y) for x, y in zip(a, b))


def run_design(batch, design, seed, core, methods, gen_args=None):
    loci, pools, size, alpha = design
    with tempfile.TemporaryDirectory(prefix="pooledhap_accuracy_") as d:
        args = ["--seed", str(seed), "--loci", str(loci), "--pools", str(pools),
                "--size", str(size), "--out", d]
        if alpha is not None:
            args += ["--dirichlet", repr(alpha)]
        gen_data.main(args)
        truth = read_truth(d, loci)
        means = pool_means(d, loci, size)
        noise = max(abs(a - m) for a, m in zip(allele_frequencies(truth, loci), means))
        out = {"noise": noise}
        for method in methods:
            summary, haplotypes, _, _, seconds = run_batch(batch, d, method, core)
            if summary[1] != "ok":
                out[method] = None if summary[1] == "refused" else ("%s: %s" % (summary[1], summary[-1]))
                continue
            estimate = [float(row[3]) for row in haplotypes]
            out[method] = (total_variation(estimate, truth), float(summary[5]), seconds)
        return out


def mean(values):
    return sum(values) / len(values) if values else float("nan")


def run_all(pool_size, work):
    results = {}
    with concurrent.futures.ThreadPoolExecutor(pool_size) as pool:
        futures = {pool.submit(*job): key for key, job in work}
        for f in concurrent.futures.as_completed(futures):
            results[futures[f]] = f.result()
    return results


def design_table(batch, designs, seeds, methods, cores, jobs, with_time=False, label=None):
    work = []
    for d in designs:
        for seed in seeds:
            i = len(work)
            work.append(((d, seed), (run_design, batch, d, seed, cores[i % jobs], methods)))
    results = run_all(jobs, work)
    head = "| design | data sets |"
    rule = "|---|---|"
    for m in methods:
        head += " %s refused | %s TV | %s gap |" % (m, m, m)
        rule += "---|---|---|"
        if with_time:
            head += " %s median seconds |" % m
            rule += "---|"
    print(head + " noise |")
    print(rule + "---|")
    for d in designs:
        rows = [results[(d, seed)] for seed in seeds]
        name = label(d) if label else "%d loci, %d pools of %d, Dirichlet %g" % d
        line = "| %s | %d |" % (name, len(rows))
        for m in methods:
            failed = [r[m] for r in rows if isinstance(r[m], str)]
            if failed:
                raise SystemExit("unexpected outcome for %s, %s: %s" % (d, m, failed[0]))
            done = [r[m] for r in rows if r[m] is not None]
            line += " %d | %.3f | %.4f |" % (len(rows) - len(done), mean([x[0] for x in done]),
                                               mean([x[1] for x in done]))
            if with_time:
                line += " %.3f |" % statistics.median([x[2] for x in done]) if done else " - |"
        print(line + " %.4f |" % mean([r["noise"] for r in rows]))
    sys.stdout.flush()


# ---- truths inside the likelihood fit's family ----------------------------

def family_truth(rng, loci, spread):
    """p_h proportional to exp(sum lambda_j a_j + sum lambda_jk a_j a_k)."""
    lam = [rng.uniform(-spread, spread) for _ in range(loci)]
    pair = {(j, k): rng.uniform(-spread, spread) for k in range(loci) for j in range(k)}
    weights = []
    for h in range(1 << loci):
        bits = [j for j in range(loci) if h >> j & 1]
        theta = sum(lam[j] for j in bits) + sum(pair[(j, k)] for k in bits for j in bits if j < k)
        weights.append(math.exp(theta))
    total = sum(weights)
    return [w / total for w in weights]


def write_family_folder(d, rng, truth, loci, pools, size):
    haplotypes = list(range(1 << loci))
    rows = []
    for _ in range(pools):
        drawn = [0] * (1 << loci)
        for h in rng.choices(haplotypes, truth, k=2 * size):
            drawn[h] += 1
        rows.append([sum(c for h, c in enumerate(drawn) if h >> j & 1) for j in range(loci)])
    with open(os.path.join(d, "para.txt"), "w") as f:
        f.write(gen_data.format_para_tidy(size, pools, loci))
    with open(os.path.join(d, "real_data.txt"), "w") as f:
        f.write(gen_data.format_counts(rows))


def moments(p, loci):
    f = allele_frequencies(p, loci)
    P = {(j, k): sum(x for h, x in enumerate(p) if h >> j & 1 and h >> k & 1)
         for k in range(loci) for j in range(k)}
    return f, P


def coverage_one(batch, seed, core, loci, pools, size):
    rng = random.Random(seed)
    truth = family_truth(rng, loci, 1.2)
    f, P = moments(truth, loci)
    with tempfile.TemporaryDirectory(prefix="pooledhap_coverage_") as d:
        write_family_folder(d, rng, truth, loci, pools, size)
        summary, haplotypes, ld, alleles, _ = run_batch(batch, d, "ml", core, ["--counts"])
    if summary[1] != "ok":
        return None
    estimate = [float(row[3]) for row in haplotypes]
    allele_hits = [abs(number(row[2]) - f[int(row[1]) - 1]) <= 1.96 * number(row[3]) for row in alleles]
    pair_hits = []
    for row in ld:
        a, b = int(row[1]) - 1, int(row[2]) - 1
        true_D = P[(a, b)] - f[a] * f[b]
        pair_hits.append(abs(number(row[3]) - true_D) <= 1.96 * number(row[6]))
    return allele_hits, pair_hits, total_variation(estimate, truth)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--batch", default=os.path.join(ROOT, "build", "pooledhap-batch"))
    cores = sorted(os.sched_getaffinity(0))
    p.add_argument("--jobs", type=int, default=max(1, len(cores) // 2))
    p.add_argument("--replicates", type=int, default=20)
    p.add_argument("--methods", default="maxent,ml")
    p.add_argument("--large", action="store_true")
    p.add_argument("--dense", action="store_true")
    p.add_argument("--ld", action="store_true")
    p.add_argument("--coverage", action="store_true")
    p.add_argument("--recovery", action="store_true")
    p.add_argument("--no-designs", action="store_true", help="only the extra runs asked for")
    args = p.parse_args(argv)
    batch = os.path.abspath(args.batch)
    methods = args.methods.split(",")
    jobs = max(1, min(args.jobs, len(cores)))
    seeds = list(range(1, args.replicates + 1))
    if not args.no_designs:
        designs = DESIGNS + ([LARGE] if args.large else [])
        design_table(batch, designs, seeds, methods, cores, jobs)
    if args.dense:
        print()
        design_table(batch, DENSE, seeds, methods, cores, jobs, with_time=True)
    if args.ld:
        print()
        ld_designs = [(loci, 30, 100, None) for loci in range(2, 13)]
        design_table(batch, ld_designs, list(range(1, 11)), methods, cores, jobs,
                     label=lambda d: "%d loci, 30 pools of 100, generator's LD truths" % d[0])
    if args.coverage:
        print()
        coverage(batch, cores, jobs)
    if args.recovery:
        print()
        recovery(batch, cores)
    return 0


def coverage(batch, cores, jobs, sets=400, loci=6, pools=100, size=50):
    work = [((s,), (coverage_one, batch, 1000 + s, cores[s % jobs], loci, pools, size))
            for s in range(sets)]
    results = [r for r in run_all(jobs, work).values() if r is not None]
    allele = [h for r in results for h in r[0]]
    pair = [h for r in results for h in r[1]]
    print("| truths inside the family, %d loci, %d pools of %d | data sets | allele-frequency "
          "intervals holding the truth | D intervals holding the truth | mean TV |" % (loci, pools, size))
    print("|---|---|---|---|---|")
    print("| 95 %% intervals | %d | %.1f %% of %d | %.1f %% of %d | %.3f |"
          % (len(results), 100.0 * sum(allele) / len(allele), len(allele),
             100.0 * sum(pair) / len(pair), len(pair), mean([r[2] for r in results])))


def recovery(batch, cores, loci=6, pools=2000, size=1000):
    rng = random.Random(2026)
    truth = family_truth(rng, loci, 1.2)
    with tempfile.TemporaryDirectory(prefix="pooledhap_recovery_") as d:
        write_family_folder(d, rng, truth, loci, pools, size)
        summary, haplotypes, _, _, seconds = run_batch(batch, d, "ml", cores[0], ["--counts"])
    estimate = [float(row[3]) for row in haplotypes]
    print("recovery: %d loci, %d pools of %d, truth inside the family: TV %.4f (%s, %.2f s)"
          % (loci, pools, size, total_variation(estimate, truth), summary[3], seconds))


if __name__ == "__main__":
    sys.exit(main())
