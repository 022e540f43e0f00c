#!/usr/bin/env python3
"""The window tables as R's read.delim and pandas read them, without hints:
haplotype strings stay text ("h0101", never the number 101), numbers are
numbers. Each reader that is installed is tried; exit status 77 (skipped)
when neither is.

    test_table_readers.py PATH/TO/pooledhap-batch
"""
import os
import shutil
import subprocess
import sys
import tempfile

TABLE = "pool\tmarker\tchrom\tpos\tref\talt\tcount\tsize\n" + "".join(
    f"P{i}\tm{j}\tchr1\t{100 * j}\t{'ACGT'[j % 4]}\t{'CGTA'[j % 4]}\t{(i * 7 + j * 5) % 41}\t20\n"
    for i in range(1, 6) for j in range(1, 5))

R_CHECK = r'''
h <- read.delim("h.tsv"); w <- read.delim("w.tsv")
stopifnot(is.character(h$haplotype), all(startsWith(h$haplotype, "h")),
          nchar(h$haplotype[1]) == 5, is.character(h$alleles), is.numeric(h$frequency),
          is.character(h$window), is.numeric(w$pos), is.integer(w$position))
'''


def pandas_check(directory):
    import pandas
    h = pandas.read_csv(os.path.join(directory, "h.tsv"), sep="\t")
    w = pandas.read_csv(os.path.join(directory, "w.tsv"), sep="\t")
    assert h["haplotype"].dtype == object, h["haplotype"].dtype
    assert all(v.startswith("h") and len(v) == 5 for v in h["haplotype"]), list(h["haplotype"])[:4]
    assert h["frequency"].dtype.kind == "f"
    assert w["pos"].dtype.kind == "i"


def main():
    batch = sys.argv[1]
    tried = []
    with tempfile.TemporaryDirectory() as directory:
        with open(os.path.join(directory, "t.tsv"), "w") as f:
            f.write(TABLE)
        subprocess.run([batch, "--table", "t.tsv", "--window", "4", "--max-iterations", "2000",
                        "-o", "h.tsv", "--windows", "w.tsv", "--quiet"],
                       cwd=directory, check=False)
        try:
            import pandas  # noqa: F401
        except ImportError:
            print("pandas: not installed")
        else:
            pandas_check(directory)
            tried.append("pandas")
        if shutil.which("Rscript"):
            subprocess.run(["Rscript", "-e", R_CHECK], cwd=directory, check=True)
            tried.append("R")
        else:
            print("R: not installed")
    if not tried:
        return 77
    print("read as intended by: " + ", ".join(tried))
    return 0


if __name__ == "__main__":
    sys.exit(main())
