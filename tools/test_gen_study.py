"""The same reads of a generated study, as pipelines write them, give the
same tables: FORMAT/AD, AF with DP, VarScan's FORMAT and a sync file
(gen_study.py).
Also: every window of the study is estimated.
Run: python3 tools/test_gen_study.py PATH/TO/pooledhap-batch"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BATCH = None
FORMS = [("--vcf", "pools.vcf"), ("--vcf", "af.vcf"), ("--vcf", "varscan.vcf"),
         ("--sync", "pools.sync")]


def run(dir, form, path):
    args = [BATCH, form, path, "--pool-sizes", "sizes.txt", "--window", "4", "--step", "2",
            "-o", "h.tsv", "--summary", "s.tsv", "--ld", "l.tsv", "--alleles", "a.tsv", "-q"]
    done = subprocess.run(args, cwd=dir, capture_output=True, text=True)
    tables = {}
    for name in ("h", "s", "l", "a"):
        with open(os.path.join(dir, name + ".tsv")) as f:
            rows = [line.split("\t") for line in f.read().split("\n")]
        if name == "s":  # the seconds differ from run to run
            at = rows[0].index("seconds")
            rows = [r[:at] + r[at + 1:] if len(r) > at else r for r in rows]
        tables[name] = rows
        os.remove(os.path.join(dir, name + ".tsv"))
    return done, tables


class SameReads(unittest.TestCase):
    def test_every_form_gives_the_same_tables(self):
        with tempfile.TemporaryDirectory() as dir:
            subprocess.run([sys.executable, os.path.join(HERE, "gen_study.py"), "--seed", "5",
                            "--out", dir, "--sites", "60", "--pools", "12"], check=True)
            results = {}
            for form, path in FORMS:
                done, tables = run(dir, form, path)
                self.assertEqual(done.returncode, 0, done.stderr)
                results[path] = tables
            first = results[FORMS[0][1]]
            status = [r[first["s"][0].index("status")] for r in first["s"][1:] if len(r) > 1]
            self.assertEqual(len(status), 58)  # two chromosomes of 60 SNPs, windows of 4, step 2
            self.assertEqual(set(status), {"ok"})
            for path, tables in results.items():
                for name in tables:
                    self.assertEqual(tables[name], first[name], "%s: %s" % (path, name))


if __name__ == "__main__":
    BATCH = sys.argv.pop(1)
    # The study's forms are VCFs: a build without htslib reads none (exit
    # 77, which ctest counts as skipped).
    version = subprocess.run([BATCH, "--version"], capture_output=True, text=True).stdout
    if "not VCF/BCF" in version:
        print("skipped: this pooledhap-batch reads no VCF (built without htslib)")
        sys.exit(77)
    unittest.main()
