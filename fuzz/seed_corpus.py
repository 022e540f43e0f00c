#!/usr/bin/env python3
"""Writes the seed inputs of fuzz/corpus/ from the test data and a table of
bad files. Run it again after adding a golden run or a bad case here; inputs
that a fuzzer found (crashes, hangs) are added to fuzz/corpus/<target>/ by
hand, named crash-*, and are never removed.

A data_reader input is four header bytes (N - 2, L - 1, and n - 1 as a
16-bit big-endian number) followed by the content of real_data.txt. A
long_table input is one byte (bit 0: pool sizes a 10, b 20 are known; bit 1:
--min-depth 5 --min-maf 0.05) and the table; a pool_size_file input is the file; a folder_reader input is three
bytes (N - 1, L - 1 and n - 1; N - 1 + 128 for counts), then pool_sizes.txt
and a byte 0xff when there is one, then real_data.txt.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GOLDEN = os.path.join(ROOT, "tests", "golden")
EXAMPLES = os.path.join(ROOT, "examples")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def dimensions(para):
    """n, N and L as the tool reads them, for the usual layouts (else defaults)."""
    values = {"size": 210, "number": 16, "loci": 4}
    m = re.match(rb"pool\s*size\s*>>\s*([+-]?\d+)\s*pool\s*number\s*>>\s*([+-]?\d+)\s*"
                 rb"loci\s*>>\s*([+-]?\d+)", para)
    if m:
        values = {"size": int(m.group(1)), "number": int(m.group(2)), "loci": int(m.group(3))}
    return values["size"], values["number"], values["loci"]


def header(n, N, L):
    n = min(max(n, 1), 300)
    N = min(max(N, 2), 60)
    L = min(max(L, 1), 10)
    return bytes([N - 2, L - 1, (n - 1) >> 8, (n - 1) & 0xFF])


def para(n, N, L):
    return b"pool size    >>%s\npool number  >>%s\nloci         >>%s\n" % (n, N, L)


FIVE = read(os.path.join(GOLDEN, "five-pools", "real_data.txt"))
FIVE_HEADER = header(100, 5, 3)

BAD_DATA = {
    "bad-na-pool-2": FIVE.replace(b"0.30", b"NA", 1),
    "bad-decimal-comma": FIVE.replace(b"0.25", b"0,25", 1),
    "bad-trailing-letters": FIVE.replace(b"0.25", b"0.25abc", 1),
    "bad-inf": FIVE.replace(b"0.50", b"inf", 1),
    "bad-nan": FIVE.replace(b"0.50", b"nan", 1),
    "bad-hex-float": FIVE.replace(b"0.25", b"0x1p-2", 1),
    "bad-negative": FIVE.replace(b"0.10", b"-0.1", 1),
    "bad-above-one": FIVE.replace(b"0.10", b"1.5", 1),
    "bad-huge-exponent": FIVE.replace(b"0.10", b"1e999", 1),
    "bad-short": b"\n".join(FIVE.split(b"\n")[:2]) + b"\n",
    "bad-empty": b"",
    "bad-lone-sign": FIVE.replace(b"0.10", b"-", 1),
    "bad-lone-dot": FIVE.replace(b"0.10", b".", 1),
    "bad-exponent-without-digits": FIVE.replace(b"0.10", b"1e", 1),
    "bad-nul-byte": FIVE.replace(b"0.10", b"0.1\x000", 1),
    "odd-crlf": FIVE.replace(b"\n", b"\r\n"),
    "odd-one-line": b" ".join(FIVE.split()) + b"\n",
    "odd-exponents-signs": FIVE.replace(b"0.25", b"+2.5e-1", 1).replace(b"0.50", b".5E0", 1),
    "odd-tiny-denormal": FIVE.replace(b"0.10", b"1e-320", 1),
    "odd-form-feeds": FIVE.replace(b"\t", b" \v\f\t"),
    "odd-extra-values": FIVE + b"7 8 NA 9\n",
}

BAD_PARA = {
    "bad-pool-number-1": para(b"100", b"1", b"3"),
    "bad-pool-number-0": para(b"100", b"0", b"3"),
    "bad-pool-size-0": para(b"0", b"5", b"3"),
    "bad-loci-0": para(b"100", b"5", b"0"),
    "bad-loci-31": para(b"100", b"5", b"31"),
    "bad-loci-negative": para(b"100", b"5", b"-2"),
    "bad-pool-size-12-digits": para(b"123456789012", b"5", b"3"),
    "bad-pool-number-2147483648": para(b"100", b"2147483648", b"3"),
    "bad-loci-minus-2147483649": para(b"100", b"5", b"-2147483649"),
    "bad-pool-size-above-2-to-30": para(b"1073741824", b"5", b"3"),
    "bad-memory": para(b"100", b"60", b"30"),
    "odd-bom": b"\xef\xbb\xbf" + para(b"100", b"5", b"3"),
    "odd-crlf": para(b"100", b"5", b"3").replace(b"\n", b"\r\n"),
    "odd-loci-first": b"loci         >>3\npool size    >>100\npool number  >>5\n",
    "odd-capital-label": para(b"100", b"5", b"3").replace(b"pool size", b"Pool size"),
    "odd-fraction": para(b"20.5", b"5", b"3"),
    "odd-first-line-only": b"pool size    >>100\n",
    "odd-no-blanks": b"pool size>>100\npool number>>5\nloci>>3\n",
    "odd-leading-zeros": para(b"000000000000000000000000000100", b"+5", b"03"),
    "odd-2147483647": para(b"2147483647", b"2147483647", b"1"),
    "bad-empty": b"",
}


TABLE_HEAD = b"pool\tmarker\tchrom\tpos\tref\talt\tcount\tsize\n"
TABLE_ROWS = (b"a\tm1\tchr1\t100\tA\tC\t4\t10\nb\tm1\tchr1\t100\tA\tC\t9\t20\n"
              b"a\tm2\tchr1\t200\tG\tT\t11\t10\nb\tm2\tchr1\t200\tG\tT\tNA\t20\n")
LONG_TABLES = {
    "counts": b"\x00" + TABLE_HEAD + TABLE_ROWS,
    "freq-with-sizes": b"\x01pool\tmarker\tfreq\na\tx\t0.25\nb\tx\t0.5\na\ty\t.\nb\ty\t1\n",
    "crlf": b"\x00" + (TABLE_HEAD + TABLE_ROWS).replace(b"\n", b"\r\n"),
    "bad-empty-pos": b"\x00" + TABLE_HEAD + TABLE_ROWS.replace(b"\t200\t", b"\t\t", 1),
    "odd-shared-position": b"\x00" + TABLE_HEAD + TABLE_ROWS.replace(b"\t200\t", b"\t100\t"),
    "bad-chromosome-blocks": b"\x01pool\tmarker\tchrom\tfreq\na\tx\tc1\t0.1\n"
                             b"a\ty\tc2\t0.2\na\tz\tc1\t0.3\n",
    "bad-hex": b"\x01pool\tmarker\tfreq\na\tx\t0x1p-1\n",
    "bad-count-above-2n": b"\x00" + TABLE_HEAD + b"a\tm\tc\t1\tA\tC\t21\t10\n",
    "bad-twice": b"\x00" + TABLE_HEAD + TABLE_ROWS + TABLE_ROWS[:30],
    "bad-escape-in-name": b"\x01pool\tmarker\tfreq\na\x1b\tx\t0.5\n",
    "bad-empty": b"\x00",
    "depth-filtered": b"\x03pool\tmarker\tchrom\tpos\tfreq\tdepth\na\tm1\tc\t1\t0.5\t4\n"
                      b"b\tm1\tc\t1\t0.25\t8\na\tm2\tc\t2\t0.01\t9\nb\tm2\tc\t2\t0\t.\n",
    "bad-unknown-column": b"\x01pool\tmarker\tfreq\tDP\na\tx\t0.5\t3\n",
}
POOL_SIZE_FILES = {
    "header-and-comments": b"# study\nsample\tindividuals\nP1 10\nP2\t20 # second\n",
    "bad-zero-first": b"P1 0\nP2 10\n",
    "bad-na-first": b"P1 NA\n",
    "bad-fraction": b"P1 50.5\n",
    "bad-twice": b"P1 10\nP1 10\n",
    "bad-empty": b"",
    "bad-three-fields": b"P1 1 2\n",
    "bad-escape-in-name": b"P\x1b\x07 -5\n",
    "odd-crlf": b"P1 10\r\nP2 20\r\n",
}
FOLDERS = {
    "sizes-and-missing": bytes([2, 1, 9]) + b"10 20 30\xff0.1 0.2\nNA\t\n0.5 1\n",
    "no-sizes": bytes([1, 2, 99]) + b"0.1 0.2 0.3\n0.4 0.5 0.6\n",
    "counts": bytes([129, 1, 9]) + b"10 10\xff1 2\n20 0\n",
    "bad-size-zero": bytes([1, 0, 9]) + b"0 10\xff0.1\n0.2\n",
    "bad-short": bytes([3, 2, 9]) + b"0.1 0.2\n",
    "bad-count-above-2n": bytes([129, 0, 9]) + b"5 5\xff11\n3\n",
}


def main():
    cases = sorted(d for d in os.listdir(GOLDEN) if os.path.isdir(os.path.join(GOLDEN, d)))
    sources = [(name, os.path.join(GOLDEN, name)) for name in cases]
    sources += [("example-" + name, os.path.join(EXAMPLES, name))
                for name in sorted(os.listdir(EXAMPLES))
                if os.path.isfile(os.path.join(EXAMPLES, name, "para.txt"))]
    for name, d in sources:
        p = read(os.path.join(d, "para.txt"))
        write("parameter_reader", name, p)
        write("data_reader", name, header(*dimensions(p)) + read(os.path.join(d, "real_data.txt")))
    for name, data in BAD_DATA.items():
        write("data_reader", name, FIVE_HEADER + data)
    for name, data in BAD_PARA.items():
        write("parameter_reader", name, data)
    for target, inputs in (("long_table", LONG_TABLES), ("pool_size_file", POOL_SIZE_FILES),
                           ("folder_reader", FOLDERS)):
        for name, data in inputs.items():
            write(target, name, data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
