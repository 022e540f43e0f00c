"""Generated data sets and timed runs of the tool, shared by the exactness
and soak stages and by pick_exactness_sets.py."""
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import gen_data  # noqa: E402

PROMPT = b"Please setup the parameters in para.txt, and import the data into real_data.txt.\n"
QUABB = PROMPT + b"Quabb FALSE!\n"


class DataSet:
    """One input of the generator: seed, loci, pools, size and the two layouts."""

    def __init__(self, seed, loci, pools, size, layout="tidy", para_layout="tidy"):
        self.seed, self.loci, self.pools, self.size = int(seed), int(loci), int(pools), int(size)
        self.layout, self.para_layout = layout, para_layout

    def line(self):
        return "%d %d %d %d %s %s" % (self.seed, self.loci, self.pools, self.size, self.layout,
                                      self.para_layout)

    def command(self):
        return ("python3 tools/gen_data.py --seed %d --loci %d --pools %d --size %d --out DIR "
                "--layout %s --para-layout %s" % (self.seed, self.loci, self.pools, self.size,
                                                  self.layout, self.para_layout))

    def write(self, out):
        status = gen_data.main(["--seed", str(self.seed), "--loci", str(self.loci),
                                "--pools", str(self.pools), "--size", str(self.size),
                                "--out", out, "--layout", self.layout,
                                "--para-layout", self.para_layout])
        if status != 0:
            raise RuntimeError("generator failed for " + self.line())


def read_sets(path, count=None):
    sets = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                sets.append(DataSet(*line))
    if count is not None:
        if count > len(sets):
            raise SystemExit("%s lists %d data sets, %d asked for: add more with "
                             "tests/ci/pick_exactness_sets.py" % (path, len(sets), count))
        sets = sets[:count]
    return sets


class Run:
    def __init__(self, status, out, err, seconds):
        self.status, self.out, self.err, self.seconds = status, out, err, seconds

    @property
    def timed_out(self):
        return self.status is None

    def outcome(self):
        if self.timed_out:
            return "timed out"
        if self.status == 0:
            return "report"
        if self.status == 1 and self.out == QUABB:
            return "Quabb FALSE!"
        return "status %d" % self.status


def run_tool(command, directory, timeout):
    """Runs the tool in `directory` with its keys on standard input."""
    start = time.monotonic()
    with open(os.path.join(directory, "keys"), "rb") as keys:
        try:
            p = subprocess.run(command, cwd=directory, stdin=keys, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            return Run(None, e.stdout or b"", e.stderr or b"", time.monotonic() - start)
    return Run(p.returncode, p.stdout, p.stderr, time.monotonic() - start)
