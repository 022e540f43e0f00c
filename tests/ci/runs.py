"""Generated data sets and timed runs of the tool, shared by the exactness
and soak stages and by pick_exactness_sets.py."""
import math
import os
import resource
import signal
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
    """One input of the generator: seed, loci, pools, size and the two layouts;
    optionally the common and rare haplotypes and an iteration cap, for the
    large sets that run through the batch program's --max-iterations."""

    def __init__(self, seed, loci, pools, size, layout="tidy", para_layout="tidy",
                 common=None, rare=None, cap=None):
        self.seed, self.loci, self.pools, self.size = int(seed), int(loci), int(pools), int(size)
        self.layout, self.para_layout = layout, para_layout
        self.common = None if common is None else int(common)
        self.rare = None if rare is None else int(rare)
        self.cap = None if cap is None else int(cap)

    def line(self):
        extra = "" if self.cap is None else " %d %d %d" % (self.common, self.rare, self.cap)
        return "%d %d %d %d %s %s%s" % (self.seed, self.loci, self.pools, self.size, self.layout,
                                        self.para_layout, extra)

    def generator_args(self):
        args = ["--seed", str(self.seed), "--loci", str(self.loci), "--pools", str(self.pools),
                "--size", str(self.size), "--layout", self.layout,
                "--para-layout", self.para_layout]
        if self.common is not None:
            args += ["--common", str(self.common), "--rare", str(self.rare)]
        return args

    def command(self):
        command = "python3 tools/gen_data.py --out DIR " + " ".join(self.generator_args())
        if self.cap is not None:
            command += " (pooledhap-batch --max-iterations %d)" % self.cap
        return command

    def write(self, out):
        status = gen_data.main(self.generator_args() + ["--out", out])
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
    """status is None when the run was stopped: by its CPU-time bound
    (cpu_exceeded) or by the wall-clock hang guard (hung)."""

    def __init__(self, status, out, err, seconds, cpu_exceeded=False, hung=False):
        self.status, self.out, self.err, self.seconds = status, out, err, seconds
        self.cpu_exceeded, self.hung = cpu_exceeded, hung

    @property
    def timed_out(self):
        return self.status is None

    def why_stopped(self, cpu_limit, wall_limit):
        if self.cpu_exceeded:
            return "more than %g s of CPU time" % cpu_limit
        return "no end within the hang guard of %g s" % wall_limit

    def outcome(self):
        if self.timed_out:
            return "timed out"
        if self.status == 0:
            return "report"
        if self.status == 1 and self.out == QUABB:
            return "Quabb FALSE!"
        return "status %d" % self.status


def _cpu_limit(seconds):
    """In the child before exec: the kernel stops it with SIGXCPU once it has
    used `seconds` of CPU time (all its threads together)."""
    def apply():
        s = max(1, int(math.ceil(seconds)))
        resource.setrlimit(resource.RLIMIT_CPU, (s, s + 5))
    return apply


def run_tool(command, directory, cpu_seconds, wall_seconds=None):
    """Runs the tool in `directory` with its keys on standard input, bounded by
    its CPU time; wall_seconds (default: ten times that) only guards against
    a hang, e.g. a run blocked on its input, and is generous so that a
    loaded machine never trips it."""
    if wall_seconds is None:
        wall_seconds = 10 * cpu_seconds
    start = time.monotonic()
    with open(os.path.join(directory, "keys"), "rb") as keys:
        p = subprocess.Popen(command, cwd=directory, stdin=keys, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=_cpu_limit(cpu_seconds))
        hung = False
        try:
            out, err = p.communicate(timeout=wall_seconds)
        except subprocess.TimeoutExpired:
            hung = True
            p.kill()
            out, err = p.communicate()
    seconds = time.monotonic() - start
    status = p.returncode
    cpu_exceeded = not hung and status in (-signal.SIGXCPU, -signal.SIGKILL)
    if hung or cpu_exceeded:
        return Run(None, out or b"", err or b"", seconds, cpu_exceeded=cpu_exceeded, hung=hung)
    return Run(status, out, err, seconds)
