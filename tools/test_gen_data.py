"""Self-check for tools/gen_data.py.  Run: python3 tools/test_gen_data.py"""
import contextlib
import io
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep tools/ free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_data  # noqa: E402

# The reader's grammar: whitespace-separated decimal numbers.
SEPARATORS = re.compile(r"[ \t\n\r\v\f]+")
NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
PARA = re.compile(r"pool[ \t]+size[ \t]*>>[ \t]*(\d+)(?:\r?\n)+"
                  r"pool[ \t]+number[ \t]*>>[ \t]*(\d+)(?:\r?\n)+"
                  r"loci[ \t]*>>[ \t]*(\d+)\r?\n")


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def tool_count(x, n):
    """The count the tool takes from a value x: trunc(2 * (n * x)) in doubles."""
    return math.trunc(2.0 * (float(n) * x))


def read_counts(text):
    return [int(t) for t in text.split()]


def readme_awk_program():
    """The awk line that docs/console.md gives users for turning counts into values."""
    with open(os.path.join(ROOT, "docs", "console.md")) as f:
        lines = [line for line in f if line.startswith("awk -v n=")]
    assert len(lines) == 1, "docs/console.md should hold one awk line, found %d" % len(lines)
    return re.fullmatch(r"awk -v n=\d+ '(.*)' counts\.txt > real_data\.txt\n", lines[0]).group(1)


def read_numbers(text):
    tokens = [t for t in SEPARATORS.split(text) if t]
    for t in tokens:
        assert NUMBER.fullmatch(t), "illegal number token %r" % t
    return [float(t) for t in tokens]


def generate(out, *extra, seed=7, loci=4, pools=5, size=50):
    argv = ["--seed", str(seed), "--loci", str(loci), "--pools", str(pools),
            "--size", str(size), "--out", out, *extra]
    assert gen_data.main(argv) == 0
    files = {}
    for name in ("para.txt", "real_data.txt", "counts.txt", "true_freqs.txt", "keys"):
        with open(os.path.join(out, name), newline="") as f:
            files[name] = f.read()
    return files


class GenDataTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def out(self, name):
        return os.path.join(self.tmp.name, name)

    def test_tidy_files(self):
        files = generate(self.out("t"), pools=5, size=100, loci=3)
        self.assertEqual(files["para.txt"],
                         "pool size    >>100\npool number  >>5\nloci         >>3\n")
        self.assertEqual(files["keys"], "\nq\n")
        rows = files["real_data.txt"].split("\n")
        self.assertEqual(rows[-1], "")
        self.assertEqual(len(rows) - 1, 5)
        counts = files["counts.txt"].split("\n")
        self.assertEqual(len(counts), len(rows))
        for row, count_row in zip(rows[:-1], counts[:-1]):
            values = row.split("\t")
            self.assertEqual(len(values), 3)
            self.assertEqual([gen_data.frequency_text(int(c), 200) for c in count_row.split("\t")],
                             values)

    def test_every_value_reads_back_to_its_count(self):
        # Over layouts, pool sizes (a pool of one has c in 0..2 only, so
        # fixed alleles are common) and both ways of drawing the truth.
        cases = [("tidy", 1, ()), ("messy", 1, ()), ("oneline", 3, ()), ("tidy", 7, ()),
                 ("messy", 100, ()), ("tidy", 50, ("--dirichlet", "0.1")),
                 ("messy", 2000, ("--dirichlet", "0.4")), ("oneline", 20000, ())]
        fixed = 0
        for i, (layout, size, extra) in enumerate(cases):
            with self.subTest(layout=layout, size=size, extra=extra):
                files = generate(self.out("c%d" % i), "--layout", layout, *extra,
                                 seed=i, loci=4, pools=30, size=size)
                counts = read_counts(files["counts.txt"])
                values = read_numbers(files["real_data.txt"])[:len(counts)]
                self.assertEqual(len(counts), 30 * 4)
                self.assertEqual([tool_count(x, size) for x in values], counts)
                self.assertTrue(all(0 <= x <= 1 for x in values))
                fixed += sum(c in (0, 2 * size) for c in counts)
        self.assertGreater(fixed, 0)

    def test_recipe_reads_back_every_count(self):
        # Every count c from 0 to 2n for every pool size up to 2000, and the
        # ends of the pool sizes the tool accepts.
        for n in range(1, 2001):
            copies = 2 * n
            for c in range(copies + 1):
                x = float(gen_data.frequency_text(c, copies))
                if tool_count(x, n) != c or not 0 <= x <= 1:
                    self.fail("n=%d c=%d is written %s" % (n, c, gen_data.frequency_text(c, copies)))
        rng = random.Random(5)
        for n in (2 ** 20, 10 ** 9, 1073741823):
            for c in [0, 1, 2 * n - 1, 2 * n] + [rng.randint(0, 2 * n) for _ in range(2000)]:
                self.assertEqual(tool_count(float(gen_data.frequency_text(c, 2 * n)), n), c)

    @unittest.skipIf(shutil.which("awk") is None, "no awk")
    def test_readme_awk_line_writes_what_the_generator_writes(self):
        program = readme_awk_program()
        for n in (1, 2, 3, 50, 1000):
            counts = [[c, 2 * n - c] for c in range(2 * n + 1)]
            awk = subprocess.run(["awk", "-v", "n=%d" % n, program], check=True,
                                 input=gen_data.format_counts(counts), capture_output=True,
                                 text=True).stdout
            self.assertEqual(awk, "".join("%s\t%s\n" % (gen_data.frequency_text(a, 2 * n),
                                                        gen_data.frequency_text(b, 2 * n))
                                          for a, b in counts), n)

    def test_examples_read_back_to_their_counts(self):
        # five-pools keeps the values the README walks through.
        examples = os.path.join(ROOT, "examples")
        checked = 0
        for name in sorted(os.listdir(examples)):
            if name == "five-pools" or not os.path.exists(os.path.join(examples, name, "para.txt")):
                continue  # pool-seq is a VCF for the batch program
            with self.subTest(example=name):
                path = os.path.join(examples, name)
                with open(os.path.join(path, "para.txt")) as f:
                    size, pools, loci = map(int, PARA.fullmatch(f.read()).groups())
                with open(os.path.join(path, "counts.txt")) as f:
                    counts = read_counts(f.read())
                with open(os.path.join(path, "real_data.txt")) as f:
                    values = read_numbers(f.read())
                self.assertEqual(len(counts), pools * loci)
                self.assertEqual([tool_count(x, size) for x in values[:len(counts)]], counts)
                checked += 1
        self.assertGreater(checked, 0)

    def test_dirichlet_truth(self):
        for loci, alpha in ((3, 0.4), (8, 0.1)):
            freqs = gen_data.draw_dirichlet_frequencies(random.Random(loci), loci, alpha)
            self.assertEqual(sum(freqs.values()), gen_data.UNITS)
            self.assertTrue(all(0 < u and 0 <= h < 2 ** loci for h, u in freqs.items()))
            self.assertGreater(len(freqs), 1)

    def test_true_freqs_over_many_seeds(self):
        # Common haplotypes alone are often monomorphic at some locus for
        # large L; the fix-up must make every locus polymorphic.
        for loci in (1, 2, 3, 8, 20):
            for seed in range(60):
                freqs = gen_data.draw_haplotype_frequencies(random.Random(seed), loci)
                self.assertEqual(sum(freqs.values()), gen_data.UNITS)
                self.assertTrue(2 <= len(freqs) <= 2 ** loci)
                self.assertTrue(all(0 < u for u in freqs.values()))
                for j in range(loci):
                    p1 = sum(u for h, u in freqs.items() if h >> j & 1)
                    self.assertTrue(0 < p1 < gen_data.UNITS, (loci, seed, j))

    def test_pool_frequencies_follow_true_allele_frequencies(self):
        # Catches a bit-order mix-up between allele strings, indices and loci.
        files = generate(self.out("big"), loci=5, pools=4, size=20000, seed=3)
        truth = [0.0] * 5
        for line in files["true_freqs.txt"].splitlines():
            index, alleles, freq = line.split("\t")
            self.assertEqual(alleles, gen_data.allele_string(int(index), 5))
            self.assertEqual(alleles[0], str(int(index) & 1))
            for j, a in enumerate(alleles):
                truth[j] += float(freq) * (a == "1")
        values = read_numbers(files["real_data.txt"])
        for j in range(5):
            mean = sum(values[j::5]) / 4
            self.assertAlmostEqual(mean, truth[j], delta=0.01)

    def test_other_layouts_denote_the_same_numbers(self):
        for seed in range(5):
            tidy = generate(self.out("tidy%d" % seed), seed=seed, loci=10, pools=20)
            expected = read_numbers(tidy["real_data.txt"])
            messy = generate(self.out("messy%d" % seed), "--layout", "messy",
                             "--para-layout", "messy", seed=seed, loci=10, pools=20)
            got = read_numbers(messy["real_data.txt"])
            self.assertGreater(len(got), len(expected))
            self.assertEqual(got[:len(expected)], expected)
            self.assertEqual(messy["true_freqs.txt"], tidy["true_freqs.txt"])
            text = messy["real_data.txt"]
            for feature in ("\r\n", "\v", "\f", "+", "e", "E"):
                self.assertIn(feature, text, (seed, feature))
            self.assertTrue(any(t.lstrip("+").startswith(".") for t in SEPARATORS.split(text)))
            para = PARA.fullmatch(messy["para.txt"])
            self.assertIsNotNone(para, repr(messy["para.txt"]))
            self.assertEqual(para.groups(), ("50", "20", "10"))

            one = generate(self.out("one%d" % seed), "--layout", "oneline",
                           seed=seed, loci=10, pools=20)["real_data.txt"]
            self.assertEqual(one.count("\n"), 1)
            self.assertTrue(one.endswith("\n"))
            self.assertEqual(one[:-1].split(" "), tidy["real_data.txt"].split())

    def test_reproducible_from_seed_via_command_line(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gen_data.py")
        args = ["--seed", "11", "--loci", "6", "--pools", "3", "--size", "40",
                "--layout", "messy", "--para-layout", "messy"]
        subprocess.run([sys.executable, script, *args, "--out", self.out("a")], check=True)
        a = generate(self.out("b"), "--layout", "messy", "--para-layout", "messy",
                     seed=11, loci=6, pools=3, size=40)
        for name, text in a.items():
            with open(os.path.join(self.out("a"), name), newline="") as f:
                self.assertEqual(f.read(), text, name)
        other = generate(self.out("c"), seed=12, loci=6, pools=3, size=40)
        self.assertNotEqual(other["true_freqs.txt"], a["true_freqs.txt"])

    def test_invalid_arguments_exit_2_with_one_line(self):
        good = {"--seed": "1", "--loci": "3", "--pools": "2", "--size": "10"}
        cases = [("--loci", "0"), ("--loci", "21"), ("--pools", "0"),
                 ("--size", "0"), ("--size", "-3"), ("--seed", "x"),
                 ("--layout", "fancy"), ("--dirichlet", "0"), ("--out", None)]
        for flag, value in cases:
            out = self.out("bad")
            opts = dict(good, **{"--out": out})
            if value is None:
                del opts[flag]
            else:
                opts[flag] = value
            argv = [s for kv in opts.items() for s in kv]
            err = io.StringIO()
            with self.subTest(flag=flag, value=value), contextlib.redirect_stderr(err):
                with self.assertRaises(SystemExit) as cm:
                    gen_data.main(argv)
                self.assertEqual(cm.exception.code, 2)
                self.assertEqual(err.getvalue().count("\n"), 1, err.getvalue())
                self.assertFalse(os.path.exists(out))

    def test_loci_bounds_accepted(self):
        for loci in (1, 20):
            files = generate(self.out("L%d" % loci), loci=loci, pools=2, size=3)
            self.assertEqual(len(read_numbers(files["real_data.txt"])), 2 * loci)


if __name__ == "__main__":
    unittest.main()
