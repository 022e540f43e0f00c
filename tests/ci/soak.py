#!/usr/bin/env python3
"""Soak: generated runs through the tool, side by side.

    soak.py --runs R --first-seed S --cpu-seconds C --hang-seconds W [--jobs J] COMMAND...

Run k uses generator seed S + k, with loci, pools, pool size and layouts
drawn from random.Random("soak <seed>"): loci 1 to 10, 2 to 60 pools, pool
sizes 1 to 300, every layout of the generator. J runs go at once (default:
the cores this process may use); COMMAND should run the tool on one worker
thread, so that the runs share the cores without crowding them. Each run must
stay within C seconds of CPU time (and W seconds of wall time, a guard
against hangs only), write nothing to the error stream, and either exit 0
with a well-formed report or exit 1 after "Quabb FALSE!" and nothing else.
Every run's report is checked.

With --batch BATCH --large-runs R, R more runs (seeds after those of the
tool) go through the batch program at 12 to 16 loci, each stopped after a
few iterations (--max-iterations), on one thread: each must exit 0 with a
haplotype table of all 2^L haplotypes in index order whose frequencies are
from 0 to 1 and sum to 1 (and first-stage weights from 0 to 1 where they are
numbers), or be refused
(exit 1, "refused" in the summary); nothing else on the error stream.
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runs import PROMPT, QUABB, DataSet, run_tool  # noqa: E402

REPORT = re.compile(
    re.escape(PROMPT) +
    rb"\n\nentropy= -?(?:\d+\.\d{6}|nan|inf)\n\n"
    rb"\n={36}\n"
    rb"\nloci= (-?\d+)\npool number= (-?\d+)\npool size= (-?\d+)\n\n"
    rb"idx\thap\tfreq\n\n"
    rb"((?:\[\d+\]\t[01]+  >>\d+\.\d{3}\n)*)"
    rb"\n")
LINE = re.compile(rb"\[(\d+)\]\t([01]+)  >>(\d+\.\d{3})")


def soak_set(seed):
    rng = random.Random("soak %d" % seed)
    return DataSet(seed, rng.randint(1, 10), rng.randint(2, 60), rng.randint(1, 300),
                   rng.choice(("tidy", "messy", "oneline")), rng.choice(("tidy", "messy")))


def large_set(seed):
    rng = random.Random("soak large %d" % seed)
    common = rng.randint(10, 60)
    return DataSet(seed, rng.randint(12, 16), rng.randint(20, 60), rng.randint(50, 300),
                   rng.choice(("tidy", "messy", "oneline")), rng.choice(("tidy", "messy")),
                   common, rng.randint(0, common), rng.randint(2, 12))


def table_problem(table, summary, ds):
    """None for a well-formed batch table of the large data set `ds`."""
    rows = [line.split("\t") for line in table.decode().splitlines()]
    if not rows or rows[0] != ["folder", "index", "haplotype", "frequency", "first_stage"]:
        return "no table header"
    status = summary.decode().splitlines()[1].split("\t")[1]
    if status == "refused" and len(rows) == 1:
        return None
    if status != "ok" or len(rows) != 1 + (1 << ds.loci):
        return "status %s with %d rows" % (status, len(rows) - 1)
    total = 0.0
    for h, row in enumerate(rows[1:]):
        if row[:3] != [".", str(h), "h" + "".join(str(h >> j & 1) for j in range(ds.loci))]:
            return "row %d is %r" % (h + 1, row[:3])
        frequency, first = float(row[3]), float(row[4])
        if not 0.0 <= frequency <= 1.0:
            return "haplotype %d: frequency %s outside 0..1" % (h, row[3])
        if not 0.0 <= first <= 1.0:
            return "haplotype %d: first stage %s" % (h, row[4])
        total += frequency
    if abs(total - 1.0) > 1e-9:
        return "frequencies sum to %r" % total
    return None


def large_run(seed, batch, cpu_seconds, hang_seconds):
    ds = large_set(seed)
    d = tempfile.mkdtemp(prefix="soak-")
    try:
        ds.write(d)
        command = [batch, "-q", "--threads", "1", "--max-iterations", str(ds.cap),
                   "--summary", "summary.tsv", "."]
        r = run_tool(command, d, cpu_seconds, hang_seconds)
        summary = open(os.path.join(d, "summary.tsv"), "rb").read() if not r.timed_out else b""
    finally:
        shutil.rmtree(d, ignore_errors=True)
    if r.timed_out:
        return ds, r, r.why_stopped(cpu_seconds, hang_seconds)
    lines = r.err.decode(errors="replace").splitlines()
    if any(not (": refinement stopped without converging" in line or ": refused: " in line)
           for line in lines):
        return ds, r, "wrote to the error stream: %r" % r.err[:200]
    if r.status not in (0, 1):
        return ds, r, "exit status %d" % r.status
    return ds, r, table_problem(r.out, summary, ds)


def report_problem(out, ds):
    """None for a well-formed report of the data set `ds`, else what is wrong."""
    m = REPORT.fullmatch(out)
    if not m:
        return "not a well-formed report"
    header = tuple(int(v) for v in m.group(1, 2, 3))
    if header != (ds.loci, ds.pools, ds.size):
        return "header shows loci, pools, size %s" % (header,)
    previous, total, count = -1, 0.0, 0
    for line in m.group(4).splitlines():
        idx, alleles, freq = LINE.fullmatch(line).groups()
        idx, freq = int(idx), float(freq)
        if not previous < idx < 1 << ds.loci:
            return "index %d out of order or range" % idx
        if alleles.decode() != "".join(str(idx >> j & 1) for j in range(ds.loci)):
            return "haplotype [%d] printed as %s" % (idx, alleles.decode())
        if not 0.01 <= freq <= 1.0:
            return "frequency %.3f of [%d] outside 0.010..1.000" % (freq, idx)
        previous, total, count = idx, total + freq, count + 1
    if total > 1.0 + 0.0005 * count + 1e-9:
        return "printed frequencies sum to %.3f" % total
    return None


def soak_run(seed, command, cpu_seconds, hang_seconds):
    ds = soak_set(seed)
    d = tempfile.mkdtemp(prefix="soak-")
    try:
        ds.write(d)
        r = run_tool(command, d, cpu_seconds, hang_seconds)
    finally:
        shutil.rmtree(d, ignore_errors=True)
    if r.timed_out:
        return ds, r, r.why_stopped(cpu_seconds, hang_seconds)
    if r.err:
        return ds, r, "wrote to the error stream: %r" % r.err[:200]
    if r.status == 0:
        return ds, r, report_problem(r.out, ds)
    if r.status == 1 and r.out == QUABB:
        return ds, r, None
    return ds, r, "exit status %d, output ends %r" % (r.status, r.out[-200:])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, required=True)
    p.add_argument("--first-seed", type=int, required=True)
    p.add_argument("--cpu-seconds", type=float, required=True)
    p.add_argument("--hang-seconds", type=float, required=True)
    p.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0))
                   if hasattr(os, "sched_getaffinity") else os.cpu_count())
    p.add_argument("--batch")
    p.add_argument("--large-runs", type=int, default=0)
    p.add_argument("command", nargs="+")
    args = p.parse_args()
    command = [os.path.abspath(args.command[0])] + args.command[1:]
    start = time.monotonic()
    failures, reports, quabbs, slowest, done = [], 0, 0, (0.0, None), 0
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        seeds = range(args.first_seed, args.first_seed + args.runs + args.large_runs)
        batch = os.path.abspath(args.batch) if args.batch else None

        def one_run(seed):
            if seed >= args.first_seed + args.runs:
                return large_run(seed, batch, args.cpu_seconds, args.hang_seconds)
            return soak_run(seed, command, args.cpu_seconds, args.hang_seconds)

        for ds, r, problem in pool.map(one_run, seeds):
            done += 1
            if r.seconds > slowest[0]:
                slowest = (r.seconds, ds)
            if problem:
                failures.append("%s\n    %s" % (ds.command(), problem))
            elif r.status == 0:
                reports += 1
            else:
                quabbs += 1
            if done % 100 == 0:
                print("  %d runs, %.0f s" % (done, time.monotonic() - start), flush=True)
    print("%d runs (%d of them large) in %.0f s, %d at once: %d reports, %d Quabb FALSE! or "
          "refused, %d failed; slowest %.2f s (%s)" % (args.runs + args.large_runs,
                                                     args.large_runs, time.monotonic() - start, args.jobs, reports, quabbs,
                           len(failures), slowest[0],
                           slowest[1].command() if slowest[1] else "-"))
    for f in failures[:30]:
        print("  " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
