#!/usr/bin/env python3
"""Picks the data sets of the exactness stage and writes exactness_sets.txt.

Candidates are drawn deterministically (candidate i has loci 1 + (i-1) % 10,
pools 2..60 and pool size 1..300 from random.Random("exactness i"), with the
extremes N = 2, N = 60, n = 1 and n = 300 forced now and then, and every
layout of the generator). A candidate is kept when the given Release binary
finishes it within --max-seconds (default half a second, the best of two
runs): with a report, or with "Quabb FALSE!" for at most a quarter of the
sets of each loci count. Each loci count gets the same
number of sets, and the list is ordered round-robin by loci so that any
first K lines cover all of them. The run time depends on the machine, so the
list is checked in and CI reads it; run this again only to change it:

    python3 tests/ci/pick_exactness_sets.py --binary build/pooledhap
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runs import ROOT, DataSet, read_sets, run_tool  # noqa: E402

LAYOUTS = ("tidy", "messy", "oneline")


def candidate(i):
    rng = random.Random("exactness %d" % i)
    pools, size = rng.randint(2, 60), rng.randint(1, 300)
    if i % 7 == 0:
        pools = 2
    if i % 11 == 0:
        pools = 60
    if i % 13 == 0:
        size = 1
    if i % 17 == 0:
        size = 300
    return DataSet(i, 1 + (i - 1) % 10, pools, size, LAYOUTS[rng.randrange(3)],
                   rng.choice(("tidy", "messy")))


def try_candidate(args, ds):
    d = tempfile.mkdtemp(prefix="pick-")
    try:
        ds.write(d)
        # The best of two runs, so that a busy moment does not reject a set.
        runs = [run_tool([args.binary], d, args.max_seconds * 4) for _ in range(2)]
    finally:
        shutil.rmtree(d)
    if any(r.timed_out for r in runs):
        return ds, "timed out", 0.0
    outcome = runs[0].outcome()
    if any(r.outcome() != outcome or r.out != runs[0].out for r in runs):
        return ds, "unstable", 0.0
    return ds, outcome, min(r.seconds for r in runs)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--binary", required=True)
    p.add_argument("--count", type=int, default=300, help="sets to keep (a multiple of 10)")
    p.add_argument("--max-seconds", type=float, default=0.5)
    p.add_argument("--jobs", type=int, default=os.cpu_count())
    p.add_argument("--out", default=os.path.join(ROOT, "tests", "ci", "exactness_sets.txt"))
    args = p.parse_args()
    args.binary = os.path.abspath(args.binary)
    per_loci = args.count // 10
    kept = {L: [] for L in range(1, 11)}
    quabb = {L: 0 for L in range(1, 11)}
    odd = []
    i = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        while any(len(v) < per_loci for v in kept.values()):
            batch = []
            while len(batch) < 4 * args.jobs:
                i += 1
                if len(kept[1 + (i - 1) % 10]) < per_loci:
                    batch.append(candidate(i))
            for ds, outcome, seconds in pool.map(lambda c: try_candidate(args, c), batch):
                sets = kept[ds.loci]
                if outcome not in ("report", "Quabb FALSE!", "timed out"):
                    odd.append((ds, outcome))
                if len(sets) >= per_loci or outcome == "timed out" or seconds > args.max_seconds:
                    continue
                if outcome == "report" or (outcome == "Quabb FALSE!" and
                                           quabb[ds.loci] < per_loci // 4):
                    quabb[ds.loci] += outcome != "report"
                    sets.append(ds)
    for ds, outcome in odd:
        print("not kept, %s: %s" % (outcome, ds.command()), file=sys.stderr)
    for sets in kept.values():
        sets.sort(key=lambda ds: ds.seed)
    # The large sets (those with an iteration cap) are kept as they are.
    large = [ds for ds in read_sets(args.out) if ds.cap is not None] if os.path.exists(args.out) else []
    with open(args.out, "w") as f:
        f.write("# Data sets of the exactness stage, written by tests/ci/pick_exactness_sets.py\n"
                "# (--max-seconds %g on the Release build; %d candidates tried).\n"
                "# seed loci pools size layout para-layout\n" % (args.max_seconds, i))
        if large:
            f.write("# Large sets, 12 to 16 loci, through pooledhap-batch --max-iterations\n"
                    "# (seed loci pools size layout para-layout common rare cap), first so that\n"
                    "# every count of sets takes them:\n")
            for ds in large:
                f.write(ds.line() + "\n")
        for k in range(per_loci):
            for L in range(1, 11):
                f.write(kept[L][k].line() + "\n")
    print("%d sets (%d ending in Quabb FALSE!) from %d candidates -> %s"
          % (10 * per_loci, sum(quabb.values()), i, args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
