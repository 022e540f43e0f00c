#!/usr/bin/env python3
"""Runs every build of the tool on the listed data sets and demands byte-
identical standard output and the same exit status from all of them.

    exactness.py --sets FILE --count K --cpu-seconds C --hang-seconds W --jobs J NAME=DIR...

Each DIR is a build tree with pooledhap, pooledhap-batch and
tests/pooledhap_threads. Every build runs each set twice: the plain binary
(all cores) and with one worker thread; the first build also runs it with
two, three and fifteen. The first build's plain run is the reference. A set that names an
iteration cap (the large ones, 12 loci and more) runs through the batch
program instead, with --max-iterations, and its haplotype table, every
number to the last bit, is compared. A run that takes more than C seconds of CPU time (all its
threads together) fails the stage; W seconds of wall time only guard
against a hang.
"""
import argparse
import concurrent.futures
import os
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runs import read_sets, run_tool  # noqa: E402


def first_difference(a, b):
    la, lb = a.split(b"\n"), b.split(b"\n")
    for k, (x, y) in enumerate(zip(la, lb)):
        if x != y:
            return "line %d: %r vs %r" % (k + 1, y, x)
    return "line %d: one output ends early (%d vs %d lines)" % (min(len(la), len(lb)) + 1,
                                                               len(lb), len(la))


# The reference build's further thread counts: an odd count splits the
# tables unevenly, and fifteen gives most threads a piece of their own.
more_threads = ("2", "3", "15")


def variants(builds, ds):
    for k, (name, d) in enumerate(builds):
        if ds.cap is not None:
            batch = [os.path.join(d, "pooledhap-batch"), "-q", "--max-iterations", str(ds.cap)]
            yield name + " batch", batch + ["."]
            yield name + " batch 1 thread", batch + ["--threads", "1", "."]
            if k == 0:
                for t in more_threads:
                    yield name + " batch %s threads" % t, batch + ["--threads", t, "."]
            continue
        yield name, [os.path.join(d, "pooledhap")]
        yield name + " 1 thread", [os.path.join(d, "tests", "pooledhap_threads"), "1"]
        if k == 0:
            for t in more_threads:
                yield name + " %s threads" % t, [os.path.join(d, "tests", "pooledhap_threads"), t]


def check_set(ds, builds, cpu_seconds, hang_seconds):
    d = tempfile.mkdtemp(prefix="exactness-")
    problems, runs = [], []
    try:
        ds.write(d)
        reference = None
        for name, command in variants(builds, ds):
            r = run_tool(command, d, cpu_seconds, hang_seconds)
            runs.append((name, r))
            if r.timed_out:
                problems.append("%s: %s" % (name, r.why_stopped(cpu_seconds, hang_seconds)))
                continue
            if r.status not in (0, 1) or (ds.cap is not None and r.status != 0):
                problems.append("%s: exit status %d" % (name, r.status))
            if reference is None:
                reference = (name, r)
            elif (r.status, r.out) != (reference[1].status, reference[1].out):
                what = ("exit status %d vs %d" % (r.status, reference[1].status)
                        if r.status != reference[1].status else
                        first_difference(reference[1].out, r.out))
                problems.append("%s differs from %s: %s" % (name, reference[0], what))
    finally:
        shutil.rmtree(d)
    outcome = reference[1].outcome() if reference else "none"
    return ds, outcome, problems, runs


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sets", required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--cpu-seconds", type=float, required=True)
    p.add_argument("--hang-seconds", type=float, required=True)
    p.add_argument("--jobs", type=int, default=os.cpu_count())
    p.add_argument("builds", nargs="+", metavar="NAME=DIR")
    args = p.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.builds]
    sets = read_sets(args.sets, args.count)
    start = time.monotonic()
    failures, outcomes, slowest, total_runs = [], {}, {}, 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for ds, outcome, problems, runs in pool.map(
                lambda s: check_set(s, builds, args.cpu_seconds, args.hang_seconds), sets):
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            total_runs += len(runs)
            for name, r in runs:
                if r.seconds > slowest.get(name, (0, None))[0]:
                    slowest[name] = (r.seconds, ds)
            for problem in problems:
                failures.append("%s\n    %s" % (ds.command(), problem))
    print("%d data sets, %d runs in %.0f s: %s" % (
        len(sets), total_runs, time.monotonic() - start,
        ", ".join("%d %s" % (n, o) for o, n in sorted(outcomes.items()))))
    for name, (seconds, ds) in slowest.items():
        print("  slowest %-26s %6.2f s (%s)" % (name + ":", seconds, ds.line()))
    if failures:
        print("%d differences or failures:" % len(failures))
        for f in failures[:30]:
            print("  " + f)
        return 1
    print("every build printed the same bytes and exit status on every data set")
    return 0


if __name__ == "__main__":
    sys.exit(main())
