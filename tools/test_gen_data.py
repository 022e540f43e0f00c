"""Self-check for tools/gen_data.py.  Run: python3 tools/test_gen_data.py"""
import contextlib
import io
import os
import random
import re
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
    for name in ("para.txt", "real_data.txt", "true_freqs.txt", "keys"):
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
        for row in rows[:-1]:
            values = row.split("\t")
            self.assertEqual(len(values), 3)
            for v in values:
                c = float(v) * 200
                self.assertEqual(v, "%.6f" % (round(c) / 200))
                self.assertTrue(0 <= round(c) <= 200)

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
                 ("--layout", "fancy"), ("--out", None)]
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
