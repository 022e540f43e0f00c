#!/usr/bin/env python3
"""tools/figures.py on small tables written by hand, in the layout with the
columns chrom, start, end and pos_a, pos_b and in the one without them, and
on the tables of a real run: every SVG must parse as XML and hold the
expected cells and bars, with the colours and heights that their values
give (colours worked out by hand below).

    test_figures.py PATH/TO/pooledhap-batch
"""
import gzip
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
FIGURES = os.path.join(HERE, "figures.py")
SVG = "{http://www.w3.org/2000/svg}"
PLOT_HEIGHT = 300.0  # the haplotype bars' full height, frequency 1
GAP_HEIGHT = 200.0   # the gap panel's height, at its top tick

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def write(directory, name, rows):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("".join("\t".join(str(c) for c in row) + "\n" for row in rows))
    return path


def run_figures(directory, *args):
    out = os.path.join(directory, "out")
    p = subprocess.run([sys.executable, FIGURES, "--out", out, *args],
                       capture_output=True, text=True, cwd=directory)
    return p, out


def figure(path):
    """The elements of an SVG file by class; it must parse as XML."""
    root = ET.parse(path).getroot()
    assert root.tag == SVG + "svg", root.tag
    by_class = {}
    for e in root.iter():
        if e.tag in (SVG + "rect", SVG + "polygon", SVG + "circle", SVG + "polyline"):
            for c in e.get("class", "").split():
                by_class.setdefault(c, []).append(e)
    return by_class


def height(e):
    return float(e.get("height"))


# ---- haplotypes: two windows on chr1, one on chr2 ---------------------------

# (window, chrom, start, end, [(haplotype, alleles, frequency)])
WINDOWS = [
    ("chr1:100-300", "chr1", 100, 300, [("h000", "ACG", 0.5), ("h110", "TTG", 0.3),
                                        ("h101", "TCT", 0.15), ("h111", "TTT", 0.05)]),
    # listed above a --min-freq only: the rest, 0.1, is not in the table
    ("chr1:200-400", "chr1", 200, 400, [("h011", "CTT", 0.2), ("h001", "TGA", 0.7)]),
    ("chr2:50-60", "chr2", 50, 60, [("h0", "A", 0.25), ("h1", "G", 0.75)]),
]
RANK1, RANK2, THIRD, FOURTH, FIFTH, OTHER = "#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#c8c8c8"
# The colours of the two most common haplotypes of each window when all are
# drawn: h001 of chr1:200-400 continues h000 of chr1:100-300 (both 00 at
# 200 and 300), h011 continues none, and chr2 starts afresh with colours
# unused so far.
ALL_FILLS = {("chr1:100-300", "h000"): RANK1, ("chr1:100-300", "h110"): RANK2,
             ("chr1:200-400", "h001"): RANK1, ("chr1:200-400", "h011"): THIRD,
             ("chr2:50-60", "h1"): FOURTH, ("chr2:50-60", "h0"): FIFTH}
ALONE_FILLS = {("chr1:200-400", "h001"): RANK1, ("chr1:200-400", "h011"): RANK2}


def haplotype_tables(directory):
    new = [["window", "chrom", "start", "end", "index", "haplotype", "alleles", "frequency", "se"]]
    old = [["window", "index", "haplotype", "alleles", "frequency", "se"]]
    for name, chrom, start, end, haps in WINDOWS:
        for k, (h, a, f) in enumerate(haps):
            new.append([name, chrom, start, end, k, h, a, f, 0.01])
            old.append([name, k, h, a, f, 0.01])
    return write(directory, "h_new.tsv", new), write(directory, "h_old.tsv", old)


def check_haplotype_bars(path, label, expected_windows, fills=ALL_FILLS):
    g = figure(path)
    segments, other = g.get("segment", []), g.get("other", [])
    check(len(other) == len(expected_windows), f"{label}: one 'other' bar per window")
    check(sorted({s.get("data-set") for s in segments}) == sorted(expected_windows),
          f"{label}: bars for {expected_windows}")
    for name, _, _, _, haps in WINDOWS:
        if name not in expected_windows:
            continue
        mine = [s for s in segments if s.get("data-set") == name]
        two = sorted(haps, key=lambda t: -t[2])[:2]
        check(len(mine) == 2, f"{label}: {name} shows its two most common haplotypes")
        for s, (h, _, f) in zip(sorted(mine, key=lambda s: s.get("data-rank")), two):
            fill = fills[(name, h)]
            check(s.get("data-haplotype") == h, f"{label}: {name} rank {s.get('data-rank')} is {h}")
            check(s.get("fill") == fill, f"{label}: {name} {h} in {fill}, not {s.get('fill')}")
            check(abs(height(s) - f * PLOT_HEIGHT) < 0.01, f"{label}: {name} {h} height {height(s)}")
        rest = [o for o in other if o.get("data-set") == name][0]
        left = 1 - two[0][2] - two[1][2]
        check(rest.get("fill") == OTHER, f"{label}: {name} other in grey")
        check(abs(height(rest) - left * PLOT_HEIGHT) < 0.01,
              f"{label}: {name} other height {height(rest)}, not {left * PLOT_HEIGHT}")
        total = sum(height(s) for s in mine) + height(rest)
        check(abs(total - PLOT_HEIGHT) < 0.02, f"{label}: {name} stacks to the full height")


def test_haplotypes(directory):
    new, old = haplotype_tables(directory)
    everything = [w[0] for w in WINDOWS]
    # The new layout compressed as BGZF writes it: gzip members one after another.
    with open(new, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    compressed = os.path.join(directory, "h_new.tsv.gz")
    with open(compressed, "wb") as f:
        f.write(gzip.compress(b"".join(lines[:3])) + gzip.compress(b"".join(lines[3:])))
    for table, label in ((new, "new layout"), (old, "old layout"), (compressed, "new layout, .gz")):
        p, out = run_figures(directory, "--haplotypes", table, "--top", "2")
        check(p.returncode == 0, f"{label}: exit status {p.returncode}: {p.stderr}")
        check_haplotype_bars(os.path.join(out, "haplotypes.svg"), label, everything)
        p, out = run_figures(directory, "--haplotypes", table, "--top", "2", "--region", "chr1:100-400")
        check_haplotype_bars(os.path.join(out, "haplotypes.svg"), label + ", region",
                             ["chr1:100-300", "chr1:200-400"])
        p, out = run_figures(directory, "--haplotypes", table, "--region", "chr1:150-400")
        check_haplotype_bars(os.path.join(out, "haplotypes.svg"), label + ", cut region",
                             ["chr1:200-400"], ALONE_FILLS)
    # Windows of three SNPs two SNPs apart share one SNP, which only the
    # window table names: there h001 goes on as h100 (both 1 at 300).
    rows = [["window", "chrom", "start", "end", "index", "haplotype", "alleles", "frequency", "se"],
            ["chr1:100-300", "chr1", 100, 300, 0, "h110", "NA", 0.6, 0.1],
            ["chr1:100-300", "chr1", 100, 300, 1, "h001", "NA", 0.4, 0.1],
            ["chr1:300-500", "chr1", 300, 500, 0, "h011", "NA", 0.7, 0.1],
            ["chr1:300-500", "chr1", 300, 500, 1, "h100", "NA", 0.3, 0.1]]
    snps = [["window", "chrom", "start", "end", "position", "marker", "pos", "ref", "alt"]]
    for name, first in (("chr1:100-300", 100), ("chr1:300-500", 300)):
        for k in range(3):
            snps.append([name, "chr1", first, first + 200, k + 1, "m", first + 100 * k, "A", "C"])
    table, snp_table = write(directory, "h_two.tsv", rows), write(directory, "w_two.tsv", snps)
    for args, same in (([], False), (["--windows", snp_table], True)):
        p, out = run_figures(directory, "--haplotypes", table, "--top", "2", *args)
        fill = {(s.get("data-set"), s.get("data-haplotype")): s.get("fill")
                for s in figure(os.path.join(out, "haplotypes.svg")).get("segment", [])}
        check((fill[("chr1:100-300", "h001")] == fill[("chr1:300-500", "h100")]) == same,
              f"--windows {bool(args)}: h001 goes on as h100: {fill}")
    p, _ = run_figures(directory, "--haplotypes", new, "--region", "chr3")
    check(p.returncode == 2 and "no window lies inside" in p.stderr, f"empty region: {p.stderr}")
    p, _ = run_figures(directory, "--haplotypes", new, "--max-windows", "2")
    check(p.returncode == 2 and "more than --max-windows 2" in p.stderr, f"too many bars: {p.stderr}")


# ---- LD: windows of three SNPs sharing a pair -------------------------------

# (window, chrom, [pos of SNP 1, 2, 3], {(a, b): r2}) and D' = r2 * sign
LD_WINDOWS = [
    ("chr1:100-300", "chr1", [100, 200, 300], {(1, 2): 1.0, (1, 3): 0.0, (2, 3): 0.2}),
    ("chr1:200-400", "chr1", [200, 300, 400], {(1, 2): 0.6, (1, 3): "NA", (2, 3): 0.5}),
]
# By hand: white (255, 255, 255) towards #b2182b (178, 24, 43) by t, rounded.
R2_FILLS = {("chr1:100", "chr1:200"): "#b2182b", ("chr1:100", "chr1:300"): "#ffffff",
            ("chr1:200", "chr1:300"): "#e0a3aa",  # mean of 0.2 and 0.6: 0.4
            ("chr1:200", "chr1:400"): "#888888",  # NA
            ("chr1:300", "chr1:400"): "#d98c95"}  # 0.5
# |D'|: the sign, which REF/ALT decides, is not drawn.
D_PRIME_FILLS = {("chr1:100", "chr1:200"): "#b2182b",  # -1
                 ("chr1:200", "chr1:300"): "#e0a3aa"}  # -0.4


def ld_tables(directory):
    new = [["window", "chrom", "start", "end", "locus_a", "locus_b", "pos_a", "pos_b", "distance",
            "D", "D_prime", "r2", "se_D"]]
    old = [["window", "locus_a", "locus_b", "D", "D_prime", "r2", "se_D"]]
    windows = [["window", "position", "marker", "chrom", "pos", "ref", "alt"]]
    for name, chrom, pos, pairs in LD_WINDOWS:
        for (a, b), r2 in pairs.items():
            d_prime = "NA" if r2 == "NA" else -r2
            new.append([name, chrom, pos[0], pos[2], a, b, pos[a - 1], pos[b - 1],
                        pos[b - 1] - pos[a - 1], 0.01, d_prime, r2, 0.001])
            # the old layout wrote Inf where the new one writes NA
            old.append([name, a, b, 0.01, "Inf" if r2 == "NA" else d_prime,
                        "Inf" if r2 == "NA" else r2, 0.001])
        for j, p in enumerate(pos):
            windows.append([name, j + 1, f"{chrom}:{p}", chrom, p, "A", "G"])
    return (write(directory, "ld_new.tsv", new), write(directory, "ld_old.tsv", old),
            write(directory, "w_old.tsv", windows))


def check_ld_cells(path, label, fills):
    g = figure(path)
    cells = {(c.get("data-a"), c.get("data-b")): c for c in g.get("cell", [])}
    check(len(g.get("cell", [])) == 5, f"{label}: 5 pairs, not {len(g.get('cell', []))}")
    for pair, fill in fills.items():
        got = cells.get(pair)
        check(got is not None and got.get("fill") == fill,
              f"{label}: {pair} in {fill}, not {got.get('fill') if got is not None else 'absent'}")
    na = [c for c in g.get("na", [])]
    check(len(na) == 1 and na[0].get("data-value") == "NA", f"{label}: one NA cell")
    check(len(g.get("scale", [])) > 2, f"{label}: a colour scale")


def test_ld(directory):
    new, old, windows = ld_tables(directory)
    for args, label in (([new], "new layout"), ([old, "--windows", windows], "old layout")):
        p, out = run_figures(directory, "--ld", *args)
        check(p.returncode == 0, f"{label}: exit status {p.returncode}: {p.stderr}")
        check_ld_cells(os.path.join(out, "ld.svg"), label, R2_FILLS)
        p, out = run_figures(directory, "--ld", *args, "--measure", "D_prime")
        check_ld_cells(os.path.join(out, "ld.svg"), label + ", D'", D_PRIME_FILLS)
        p, out = run_figures(directory, "--ld", *args, "--region", "chr1:250-400")
        g = figure(os.path.join(out, "ld.svg"))
        check([(c.get("data-a"), c.get("data-b")) for c in g.get("cell", [])] ==
              [("chr1:300", "chr1:400")], f"{label}: the region keeps one pair")
    # Without positions: the loci of one window.
    p, out = run_figures(directory, "--ld", old, "--data-set", "chr1:200-400")
    g = figure(os.path.join(out, "ld.svg"))
    check(len(g.get("cell", [])) == 3, f"one window's loci: 3 pairs, not {len(g.get('cell', []))}")
    p, _ = run_figures(directory, "--ld", old, "--region", "chr1")
    check(p.returncode == 2 and "give --windows" in p.stderr, f"no positions: {p.stderr}")


# ---- the fits ----------------------------------------------------------------

FITS = [  # (name, status, stop, gap)
    ("chr1:100-300", "ok", "converged", 0.01), ("chr1:200-400", "ok", "converged", 0.04),
    ("chr1:300-500", "ok", "cap", 0.02), ("chr1:400-600", "refused", "NA", "NA"),
    ("chr2:10-90", "ok", "range", 0.005), ("chr2:20-95", "ok", "converged", 0.03),
]
OUTCOME_FILLS = {"converged": "#1b9e77", "cap": "#d95f02", "refused": "#e7298a", "range": "#e6ab02"}


def test_fits(directory):
    rows = [["window", "status", "iterations", "stop", "divergence", "max_allele_gap", "seconds",
             "method", "log_likelihood", "skipped", "message"]]
    for name, status, stop, gap in FITS:
        rows.append([name, status, 10, stop, "NA", gap, 0.001, "ml", -5.5, 0, ""])
    table = write(directory, "s.tsv", rows)
    p, out = run_figures(directory, "--summary", table)
    check(p.returncode == 0, f"fits: exit status {p.returncode}: {p.stderr}")
    g = figure(os.path.join(out, "fits.svg"))
    bars = {b.get("data-outcome"): b for b in g.get("outcome", [])}
    check(sorted(bars) == sorted(OUTCOME_FILLS), f"fits: one bar per outcome, {sorted(bars)}")
    width = {o: float(b.get("width")) for o, b in bars.items()}
    check(abs(width["converged"] - 3 * width["cap"]) < 0.05 and abs(width["cap"] - width["range"]) < 0.01,
          f"fits: bar lengths 3:1:1:1, {width}")
    for o, fill in OUTCOME_FILLS.items():
        check(bars[o].get("fill") == fill, f"fits: {o} in {fill}")
    gaps = g.get("gap", [])
    check(len(gaps) == 5, f"fits: a gap bar for each of the 5 estimates, not {len(gaps)}")
    # 0.04, the largest, is 4/5 of the axis, whose top is 0.05.
    by_gap = {float(e.get("data-gap")): e for e in gaps}
    for gap, e in by_gap.items():
        check(abs(height(e) - gap / 0.05 * GAP_HEIGHT) < 0.01, f"fits: gap {gap} height {height(e)}")
    check(by_gap[0.02].get("fill") == OUTCOME_FILLS["cap"], "fits: the capped window's gap in its colour")
    marks = g.get("mark", [])
    check(len(marks) == 6 and sum(m.get("data-outcome") == "refused" for m in marks) == 1,
          "fits: one outcome mark per window, the refused one among them")
    xs = [float(e.get("x")) for e in sorted(gaps, key=lambda e: float(e.get("x")))]
    order = [float(e.get("data-gap")) for e in sorted(gaps, key=lambda e: float(e.get("x")))]
    check(order == [0.01, 0.04, 0.02, 0.005, 0.03] and xs == sorted(xs), f"fits: genome order {order}")

    # Many windows fall into columns, each with its largest gap and worst outcome.
    rows = rows[:1] + [[f"chr1:{k}-{k + 3}", "ok", 10, "cap" if k == 5000 else "converged", "NA",
                        0.9 if k == 7000 else 0.001, 0.001, "ml", -1, 0, ""] for k in range(1, 10001)]
    p, out = run_figures(directory, "--summary", write(directory, "many.tsv", rows))
    g = figure(os.path.join(out, "fits.svg"))
    check(len(g.get("mark", [])) <= 800, f"fits: at most 800 columns, not {len(g.get('mark', []))}")
    check(max(float(e.get("data-gap")) for e in g["gap"]) == 0.9, "fits: the largest gap survives")
    check(sum(m.get("data-outcome") == "cap" for m in g["mark"]) == 1, "fits: the capped window shows")

    # Folders, whose names must be escaped in the XML.
    rows = [["folder", "status", "iterations", "stop", "divergence", "max_allele_gap", "seconds",
             "method", "log_likelihood", "pool_size", "pools", "loci", "message"],
            ["a&b<c", "ok", 5, "converged", 0.1, 0.2, 0.01, "maxent", -3, 100, 5, 3, ""],
            ["d", "error", "NA", "NA", "NA", "NA", 0.0, "maxent", "NA", "NA", "NA", "NA", "Can't open"]]
    p, out = run_figures(directory, "--summary", write(directory, "folders.tsv", rows))
    check(p.returncode == 0, f"folders: {p.stderr}")
    g = figure(os.path.join(out, "fits.svg"))
    check(sorted(b.get("data-outcome") for b in g["outcome"]) == ["converged", "error"], "folders: outcomes")

    p, _ = run_figures(directory, "--summary", write(directory, "bad.tsv", [["window", "status"]]))
    check(p.returncode == 2 and "no column stop" in p.stderr, f"missing column: {p.stderr}")


# ---- what a table or a command line can hold that a figure cannot ------------

def test_refusals(directory):
    hap_head = ["window", "chrom", "start", "end", "index", "haplotype", "alleles", "frequency", "se"]
    fits = write(directory, "fits_ok.tsv", [
        ["window", "status", "iterations", "stop", "divergence", "max_allele_gap", "seconds",
         "method", "log_likelihood", "skipped", "message"],
        ["chr1:1-2", "ok", 3, "converged", "NA", 0.01, 0.1, "ml", -1, 0, ""]])
    # Names XML cannot hold are spelled out, and the SVG stays well-formed.
    for name, shown in (("chr\ufffe", "\\ufffe"), ("chr\uffff", "\\uffff"), ("chr\x01", "\\x01")):
        path = os.path.join(directory, "odd.tsv")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\t".join(hap_head) + "\n")
            f.write("\t".join([f"{name}:1-2", name, "1", "2", "0", "h00", "AA", "0.6", "0.1"]) + "\n")
        p, out = run_figures(directory, "--haplotypes", path)
        check(p.returncode == 0, f"{shown}: {p.stderr}")
        try:
            root = ET.parse(os.path.join(out, "haplotypes.svg")).getroot()
            check(any(shown in (t.text or "") for t in root.iter(SVG + "title")), f"{shown} spelled out")
        except ET.ParseError as e:
            check(False, f"{shown}: not well-formed XML: {e}")
    damaged = os.path.join(directory, "damaged.tsv.gz")
    with open(damaged, "wb") as f:
        whole = gzip.compress(("\t".join(hap_head) + "\n" + "x\t" * 8 + "1\n").encode() * 200)
        f.write(whole[:30] + bytes(b ^ 0x5a for b in whole[30:60]) + whole[60:])
    pairs_head = ["window", "chrom", "start", "end", "locus_a", "locus_b", "pos_a", "pos_b",
                  "distance", "D", "D_prime", "r2", "se_D"]
    cases = [  # (what, arguments, tables {name: rows}, the message)
        ("every frequency NA", ["--haplotypes", "na.tsv"],
         {"na.tsv": [hap_head, ["chr1:1-2", "chr1", 1, 2, 0, "h00", "AA", "NA", "NA"],
                     ["chr1:1-2", "chr1", 1, 2, 1, "h10", "CA", "NA", "NA"]]}, "nothing to draw"),
        ("a frequency of 1e308", ["--haplotypes", "huge.tsv"],
         {"huge.tsv": [hap_head, ["chr1:1-2", "chr1", 1, 2, 0, "h00", "AA", "1e308", "0"]]},
         "not between 0 and 1"),
        ("a damaged .gz", ["--haplotypes", damaged], {}, "damaged"),
        ("--out an existing file", ["--haplotypes", "na.tsv", "--out", "fits_ok.tsv"], {},
         "cannot make the folder"),
        ("--out under a file", ["--haplotypes", "na.tsv", "--out", "fits_ok.tsv/sub"], {},
         "cannot make the folder"),
        ("a folder's locus that is no number", ["--ld", "loci.tsv"],
         {"loci.tsv": [["folder", "locus_a", "locus_b", "D", "D_prime", "r2", "se_D"],
                       ["f", "1", "x", 0.1, 0.5, 0.2, 0.01]]}, "line 2: locus_b is 'x'"),
        ("a pos_a that is no number", ["--ld", "pos.tsv"],
         {"pos.tsv": [pairs_head, ["chr1:1-9", "chr1", 1, 9, 1, 2, 1, 5, 4, 0.1, 0.5, 0.2, 0.01],
                      ["chr1:1-9", "chr1", 1, 9, 1, 3, "one", 9, 8, 0.1, 0.5, 0.2, 0.01]]},
         "line 3: pos_a is 'one'"),
    ]
    for what, args, tables, says in cases:
        for name, rows in tables.items():
            write(directory, name, rows)
        if "--out" not in args:
            args = ["--out", os.path.join(directory, "refused")] + args
        # A figure that cannot be drawn leaves the others.
        p = subprocess.run([sys.executable, FIGURES, *args, "--summary", "fits_ok.tsv"],
                           capture_output=True, text=True, cwd=directory)
        # one line for each figure the table feeds (a pair table: ld.svg and decay.svg)
        lines = p.stderr.splitlines()
        check(p.returncode == 2 and lines and all(says in line for line in lines) and
              len(lines) <= 2 and "Traceback" not in p.stderr, f"{what}: exit {p.returncode}, {p.stderr!r}")
        if "--out" not in args[2:]:
            check(os.path.exists(os.path.join(directory, "refused", "fits.svg")) and
                  not os.path.exists(os.path.join(directory, "refused", "haplotypes.svg")) and
                  not os.path.exists(os.path.join(directory, "refused", "ld.svg")),
                  f"{what}: fits.svg drawn beside it, nothing else")
        for name in ("fits.svg", "haplotypes.svg", "ld.svg", "decay.svg"):
            if os.path.exists(os.path.join(directory, "refused", name)):
                os.unlink(os.path.join(directory, "refused", name))


# ---- the tables of a real run --------------------------------------------------

def test_tracks(directory):
    # Two windows of 4 SNPs sharing SNPs 300 and 400: h1100 of the second
    # agrees there with h0011 of the first, h0000 with h1100, and h0101
    # with neither.
    cols = ["window", "chrom", "start", "end", "index", "haplotype", "alleles", "frequency", "se"]
    h = write(directory, "th.tsv", [cols,
              ["w1", "chr1", 100, 400, 12, "h0011", "NA", 0.6, 0.1],
              ["w1", "chr1", 100, 400, 3, "h1100", "NA", 0.4, 0.1],
              ["w2", "chr1", 300, 600, 3, "h1100", "NA", 0.5, 0.1],
              ["w2", "chr1", 300, 600, 0, "h0000", "NA", 0.3, 0.1],
              ["w2", "chr1", 300, 600, 10, "h0101", "NA", 0.2, 0.1]])
    w = write(directory, "tw.tsv", [["window", "chrom", "start", "end", "position", "marker", "pos", "ref", "alt"]] +
              [["w1", "chr1", 100, 400, d + 1, f"m{d}", 100 * (d + 1), "A", "G"] for d in range(4)] +
              [["w2", "chr1", 300, 600, d + 1, f"m{d + 2}", 100 * (d + 3), "A", "G"] for d in range(4)])
    p, out = run_figures(directory, "--tracks", h, "--windows", w)
    check(p.returncode == 0, f"tracks: {p.stderr}")
    if p.returncode != 0:
        return
    g = figure(os.path.join(out, "tracks.svg"))
    track = {(e.get("data-set"), e.get("data-haplotype")): e.get("data-track") for e in g["track"]}
    check(track[("w2", "h1100")] == track[("w1", "h0011")], "tracks: h1100 continues h0011")
    check(track[("w2", "h0000")] == track[("w1", "h1100")], "tracks: h0000 continues h1100")
    check(track[("w2", "h0101")] not in (track[("w1", "h0011")], track[("w1", "h1100")]),
          "tracks: h0101 starts a track of its own")
    fills = {e.get("data-track"): e.get("fill") for e in g["track"]}
    check(len(set(fills.values())) == 3, "tracks: three tracks, three colours")
    p, _ = run_figures(directory, "--tracks", h)
    check(p.returncode == 2 and "--tracks needs --windows" in p.stderr, "tracks: --windows is needed")


def test_real_run(directory, batch):
    # A folder of its own: the tables written by hand above are another run's.
    directory = os.path.join(directory, "run")
    os.makedirs(directory)
    rows = ["pool\tmarker\tchrom\tpos\tref\talt\tcount\tsize"]
    for i in range(1, 9):
        for j in range(1, 7):
            rows.append(f"P{i}\tm{j}\tchr1\t{100 * j}\tA\tG\t{(i * 7 + j * 5) % 37 + 2}\t20")
    with open(os.path.join(directory, "t.tsv"), "w") as f:
        f.write("\n".join(rows) + "\n")
    p = subprocess.run([batch, "--table", "t.tsv", "--window", "3", "--step", "1", "--method", "ml",
                        "--quiet", "-o", "h.tsv", "--summary", "s.tsv", "--ld", "ld.tsv",
                        "--windows", "w.tsv"], cwd=directory, capture_output=True, text=True)
    check(p.returncode == 0, f"real run: {p.stderr}")
    p, out = run_figures(directory, "--haplotypes", "h.tsv", "--ld", "ld.tsv", "--windows", "w.tsv",
                         "--summary", "s.tsv", "--region", "chr1:100-500")
    check(p.returncode == 0, f"figures of a real run: {p.stderr}")
    if p.returncode != 0:
        return
    g = figure(os.path.join(out, "haplotypes.svg"))
    check(len(g.get("other", [])) == 3, "real run: 3 windows inside chr1:100-500")
    g = figure(os.path.join(out, "ld.svg"))
    check(len(g.get("cell", [])) == 7, f"real run: 7 pairs of 5 SNPs, not {len(g.get('cell', []))}")
    g = figure(os.path.join(out, "fits.svg"))
    check(len(g.get("mark", [])) == 3, "real run: 3 fits")

    os.makedirs(os.path.join(directory, "five"), exist_ok=True)
    example = os.path.join(HERE, "..", "examples", "five-pools")
    for name in ("para.txt", "real_data.txt"):
        with open(os.path.join(example, name)) as src, open(os.path.join(directory, "five", name), "w") as dst:
            dst.write(src.read())
    subprocess.run([batch, "--quiet", "-o", "fh.tsv", "--ld", "fld.tsv", "five"], cwd=directory)
    p, out = run_figures(directory, "--haplotypes", "fh.tsv", "--ld", "fld.tsv", "--top", "3")
    check(p.returncode == 0, f"figures of a folder: {p.stderr}")
    if p.returncode == 0:
        g = figure(os.path.join(out, "haplotypes.svg"))
        top = sorted(g["segment"], key=lambda s: s.get("data-rank"))
        check([s.get("data-haplotype").lstrip("h") for s in top] == ["000", "011", "100"],
              "folder: 000, 011, 100 as the console reports them")
        check(abs(height(top[0]) - 0.689 * PLOT_HEIGHT) < 0.5, "folder: 000 at 0.689")
        g = figure(os.path.join(out, "ld.svg"))
        check(len(g.get("cell", [])) == 3, "folder: the 3 pairs of 3 loci")


def main():
    batch = sys.argv[1] if len(sys.argv) > 1 else None
    with tempfile.TemporaryDirectory() as directory:
        test_haplotypes(directory)
        test_ld(directory)
        test_fits(directory)
        test_refusals(directory)
        test_tracks(directory)
        if batch:
            test_real_run(directory, batch)
    print(f"{len(failures)} failed" if failures else "every figure as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
