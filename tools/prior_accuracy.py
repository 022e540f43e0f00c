#!/usr/bin/env python3
"""The likelihood fit's accuracy under several option sets, on the same data.

Usage:
    python3 tools/prior_accuracy.py [--jobs J] [--designs readme,ld,small,unequal,bench]
        [--sets K] VARIANT [VARIANT ...]

A VARIANT is NAME=BATCH or NAME=BATCH:OPTIONS, e.g.
    sd10=build/pooledhap-batch:--prior-sd 10   plain=build/pooledhap-batch:--prior-sd inf
(BATCH may be another build, an earlier commit's). Every variant fits the
same data sets (counts, --method ml) and the script prints, per design, the
mean total variation distance from the truth of each variant, and for each
variant after the first the data sets where it is closer to the truth than
the first (ties apart). Designs:

  readme   the README's Dirichlet designs (tools/accuracy.py), seeds 1 to 20
  ld       the generator's LD truths, 2 to 12 loci, 30 pools of 100, seeds 1 to 10
  small    4 loci, 10 pools of 10 individuals (20 copies), Dirichlet 0.3 and 1, 60 sets
  unequal  4 loci, 30 pools of 5/10/25/50 individuals (10/20/50/100 copies,
           in turn), Dirichlet 0.3, 60 sets
  bench    8 loci, 20 pools of 25 individuals (50 copies), the generator's
           LD truths (a few common haplotypes), 100 sets

Each run is kept to one core; J runs go side by side. Standard library only.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accuracy  # noqa: E402
import gen_data  # noqa: E402

# name, loci, pool sizes (individuals), truth (Dirichlet alpha or None), seeds
DESIGN_SETS = {
    "readme": [("%d loci, %d pools of %d, Dirichlet %g" % d, d[0], [d[2]] * d[1], d[3], range(1, 21))
               for d in accuracy.DESIGNS],
    "ld": [("%d loci, 30 pools of 100, LD truths" % L, L, [100] * 30, None, range(1, 11))
           for L in range(2, 13)],
    "small": [("4 loci, 10 pools of 10, Dirichlet %g" % a, 4, [10] * 10, a, range(1, 61))
              for a in (0.3, 1.0)],
    "unequal": [("4 loci, 30 pools of 5/10/25/50, Dirichlet 0.3", 4, [5, 10, 25, 50] * 7 + [5, 10],
                 0.3, range(1, 61))],
    "bench": [("8 loci, 20 pools of 25, LD truths", 8, [25] * 20, None, range(1, 101))],
}


def write_folder(d, loci, sizes, alpha, seed):
    rng = random.Random(seed)
    if alpha is not None:
        freqs = gen_data.draw_dirichlet_frequencies(rng, loci, alpha)
    else:
        freqs = gen_data.draw_haplotype_frequencies(rng, loci)
    rows = [gen_data.sample_allele_counts(rng, freqs, loci, 2 * n) for n in sizes]
    with open(os.path.join(d, "para.txt"), "w") as f:
        f.write(gen_data.format_para_tidy(sizes[0], len(sizes), loci))
    with open(os.path.join(d, "real_data.txt"), "w") as f:
        f.write(gen_data.format_counts(rows))
    if len(set(sizes)) > 1:
        with open(os.path.join(d, "pool_sizes.txt"), "w") as f:
            f.write("".join("%d\n" % n for n in sizes))
    truth = [0.0] * (1 << loci)
    for h, u in freqs.items():
        truth[h] = u / gen_data.UNITS
    return truth


def run_one(variants, design, seed, core):
    _, loci, sizes, alpha, _ = design
    out = []
    with tempfile.TemporaryDirectory(prefix="pooledhap_prior_") as d:
        truth = write_folder(d, loci, sizes, alpha, seed)
        for name, batch, options in variants:
            h = os.path.join(d, name + "-h.tsv")
            s = os.path.join(d, name + "-s.tsv")
            args = [batch, "--quiet", "--method", "ml", "--counts", "-o", h, "--summary", s,
                    "--threads", "1"] + options + [d]
            run = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 preexec_fn=lambda: os.sched_setaffinity(0, {core}))
            if run.returncode not in (0, 1):
                raise SystemExit("%s: %s" % (" ".join(args), run.stderr.decode(errors="replace")))
            estimate = [float(row[3]) for row in accuracy.read_rows(h)]
            out.append(accuracy.total_variation(estimate, truth))
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    cores = sorted(os.sched_getaffinity(0))
    p.add_argument("--jobs", type=int, default=max(1, len(cores) // 2))
    p.add_argument("--designs", default="readme,ld,small,unequal,bench")
    p.add_argument("--sets", type=int, help="this many data sets (seeds 1 to SETS) for every design")
    p.add_argument("variants", nargs="+")
    args = p.parse_args(argv)
    variants = []
    for v in args.variants:
        name, rest = v.split("=", 1)
        batch, _, options = rest.partition(":")
        variants.append((name, os.path.abspath(batch), options.split()))
    jobs = max(1, min(args.jobs, len(cores)))
    names = [v[0] for v in variants]
    print("| design | sets | " + " | ".join("%s TV" % n for n in names) + " | " +
          " | ".join("%s closer than %s" % (n, names[0]) for n in names[1:]) + " |")
    print("|---|---|" + "---|" * (2 * len(names) - 1))
    for key in args.designs.split(","):
        for design in DESIGN_SETS[key]:
            work = [((seed,), (run_one, variants, design, seed, cores[i % jobs]))
                    for i, seed in enumerate(range(1, args.sets + 1) if args.sets else design[4])]
            results = list(accuracy.run_all(jobs, work).values())
            means = [accuracy.mean([r[k] for r in results]) for k in range(len(names))]
            closer = ["%d" % sum(1 for r in results if r[k] < r[0]) for k in range(1, len(names))]
            print("| %s | %d | " % (design[0], len(results)) + " | ".join("%.4f" % m for m in means) +
                  " | " + " | ".join(closer) + " |")
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
