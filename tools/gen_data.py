#!/usr/bin/env python3
"""Generate synthetic pooled-DNA input data for pooledhap.

Usage:
    python3 tools/gen_data.py --seed S --loci L --pools N --size n --out DIR
                              [--layout tidy|messy|oneline]
                              [--para-layout tidy|messy]

Everything is drawn from random.Random(S), so the same arguments give the
same files on every machine.  The script

1. draws true haplotype frequencies over the 2^L haplotypes (haplotype
   index h carries allele "bit j of h" at locus j): 2..min(6, 2^L) common
   haplotypes carry most of the mass, a few rare ones the rest, and every
   locus is polymorphic.  Frequencies are whole multiples of 1e-6 and sum
   to exactly 1, so the "%.6f" values in true_freqs.txt are exact;
2. samples 2n haplotype copies for each of the N pools and counts, per
   locus, the copies carrying allele 1 (c in 0..2n);
3. writes into DIR (created if missing):
     para.txt        pool size, pool number and loci (">>" in column 14)
     real_data.txt   N rows of L frequencies c/(2n), "%.6f"
     true_freqs.txt  index <TAB> allele string (locus 0 first) <TAB> "%.6f"
     keys            standard input for a run: "\\n" then "q\\n"

Layouts of real_data.txt (all denote exactly the same decimal numbers):
    tidy     one row per pool, values separated by one tab (default)
    messy    CRLF on some or all rows, runs of blanks/tabs, occasional VT/FF,
             "+" signs, exponent forms, leading ".", trimmed zeros, and extra
             numbers after the last value
    oneline  all N x L values on one line separated by single blanks
--para-layout messy varies the blanks/tabs in para.txt, adds blank lines
and CRLF line ends.

Invalid arguments: one-line message on stderr, exit status 2.
"""
import argparse
import os
import random
import sys
from collections import Counter

UNITS = 1_000_000  # frequencies are drawn in millionths
MAX_LOCI = 20


def split_units(rng, total, parts):
    """Split `total` units into `parts` positive random shares (weights 1..5)."""
    weights = [rng.uniform(1, 5) for _ in range(parts)]
    shares = [int(total * w / sum(weights)) for w in weights[:-1]]
    return shares + [total - sum(shares)]


def make_polymorphic(haplotypes, loci):
    """Flip bit j of the first haplotype wherever all share the same allele at locus j.

    The flipped haplotype differs at locus j from every other one, so the
    haplotypes stay distinct and the other loci are unaffected.
    """
    haplotypes = list(haplotypes)
    for j in range(loci):
        if len({h >> j & 1 for h in haplotypes}) == 1:
            haplotypes[0] ^= 1 << j
    return haplotypes


def draw_haplotype_frequencies(rng, loci, n_common=None, n_rare=None):
    """Return {haplotype index: frequency in millionths}, summing to UNITS.

    Without counts given, 2 to 6 common and 0 to 8 rare haplotypes are drawn.
    """
    n_haps = 1 << loci
    if n_common is None:
        n_common = rng.randint(2, min(6, n_haps))
    n_common = min(n_common, n_haps)
    if n_rare is None:
        n_rare = rng.randint(0, min(8, n_haps - n_common))
    n_rare = min(n_rare, n_haps - n_common)
    haplotypes = make_polymorphic(rng.sample(range(n_haps), n_common + n_rare), loci)
    rare = [rng.randint(100, 5000) for _ in range(n_rare)]
    common = split_units(rng, UNITS - sum(rare), n_common)
    return dict(zip(haplotypes, common + rare))


def sample_allele_counts(rng, freqs, loci, copies):
    """Draw `copies` haplotypes; return per-locus counts of allele 1."""
    haplotypes = sorted(freqs)
    drawn = Counter(rng.choices(haplotypes, [freqs[h] for h in haplotypes], k=copies))
    return [sum(m for h, m in drawn.items() if h >> j & 1) for j in range(loci)]


def allele_string(h, loci):
    return "".join(str(h >> j & 1) for j in range(loci))


def format_true_freqs(freqs, loci):
    return "".join("%d\t%s\t%.6f\n" % (h, allele_string(h, loci), freqs[h] / UNITS)
                   for h in sorted(freqs))


def format_para_tidy(size, pools, loci):
    return "".join("%-13s>>%d\n" % (label, value) for label, value in
                   (("pool size", size), ("pool number", pools), ("loci", loci)))


def format_para_messy(rng, size, pools, loci):
    def blanks(lo, hi):
        return "".join(rng.choice(" \t") for _ in range(rng.randint(lo, hi)))

    def newline():
        return rng.choice(["\n", "\r\n"])

    lines = []
    for label, value in (("pool size", size), ("pool number", pools), ("loci", loci)):
        label = label.replace(" ", blanks(1, 3))
        lines.append("%s%s>>%s%d%s" % (label, blanks(0, 6), blanks(0, 3), value, newline()))
    return "".join(line + "".join(newline() for _ in range(rng.randint(0, 2)))
                   for line in lines[:-1]) + lines[-1]


def format_tidy(rows):
    return "".join("\t".join(row) + "\n" for row in rows)


def format_oneline(rows):
    return " ".join(v for row in rows for v in row) + "\n"


def exponent_form(rng, text):
    """Rewrite a "%.6f" text as d.ddde±XX denoting exactly the same decimal."""
    digits = text.replace(".", "").lstrip("0") or "0"
    exponent = len(digits) - 1 - 6 if digits != "0" else 0
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    if "." in mantissa and rng.random() < 0.5:
        mantissa = mantissa.rstrip("0").rstrip(".")
    exp_text = rng.choice(["%d", "%+d", "%+03d"]) % exponent
    return mantissa + rng.choice("eE") + exp_text


def integer_mantissa_form(rng, text):
    """Rewrite a "%.6f" text as <integer>e-6 (e.g. 250000e-6)."""
    return (text.replace(".", "").lstrip("0") or "0") + rng.choice("eE") + "-6"


NUMBER_FORMS = {
    "plain": lambda rng, t: t,
    "trimmed": lambda rng, t: t.rstrip("0").rstrip("."),
    "leading_dot": lambda rng, t: t[1:] if t.startswith("0.") else t,
    "exponent": exponent_form,
    "integer_mantissa": integer_mantissa_form,
}


def vary_number(rng, text, form):
    """Render `text` in the named form, sometimes with a leading "+"."""
    return ("+" if rng.random() < 0.3 else "") + NUMBER_FORMS[form](rng, text)


def separator(rng):
    """A run of blanks/tabs, occasionally containing a vertical tab or form feed."""
    run = [rng.choice(" \t") for _ in range(rng.randint(1, 3))]
    if rng.random() < 0.15:
        run.insert(rng.randint(0, len(run)), rng.choice("\v\f"))
    return "".join(run)


def format_messy(rng, rows):
    count = sum(len(row) for row in rows)
    names = sorted(NUMBER_FORMS)
    forms = rng.sample(names, len(names)) + [rng.choice(names) for _ in range(count)]
    forms = iter(forms)
    all_crlf = rng.random() < 0.5
    out = []
    for i, row in enumerate(rows):
        values = [vary_number(rng, v, next(forms)) for v in row]
        line = values[0]
        for v in values[1:]:
            line += separator(rng) + v
        crlf = all_crlf or i == 0 or rng.random() < 0.5
        out.append(line + ("\r\n" if crlf else "\n"))
    extras = ["%.6f" % rng.uniform(0, 10) for _ in range(rng.randint(1, 3))]
    out.append(separator(rng).join(vary_number(rng, e, rng.choice(names)) for e in extras) + "\n")
    return "".join(out)


class OneLineErrorParser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write("gen_data.py: error: %s\n" % message)
        sys.exit(2)


def parse_args(argv):
    p = OneLineErrorParser(description="Generate synthetic pooled-DNA data.")
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--loci", type=int, required=True)
    p.add_argument("--pools", type=int, required=True)
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--layout", choices=["tidy", "messy", "oneline"], default="tidy")
    p.add_argument("--para-layout", choices=["tidy", "messy"], default="tidy")
    p.add_argument("--common", type=int, help="number of common haplotypes (default 2 to 6)")
    p.add_argument("--rare", type=int, help="number of rare haplotypes (default 0 to 8)")
    args = p.parse_args(argv)
    if not 1 <= args.loci <= MAX_LOCI:
        p.error("--loci must be between 1 and %d, got %d" % (MAX_LOCI, args.loci))
    if args.pools < 1:
        p.error("--pools must be at least 1, got %d" % args.pools)
    if args.size < 1:
        p.error("--size must be at least 1, got %d" % args.size)
    return args


def write_text(path, text):
    with open(path, "w", encoding="ascii", newline="") as f:
        f.write(text)


def main(argv=None):
    args = parse_args(argv)
    rng = random.Random(args.seed)
    freqs = draw_haplotype_frequencies(rng, args.loci, args.common, args.rare)
    copies = 2 * args.size
    rows = [["%.6f" % (c / copies) for c in sample_allele_counts(rng, freqs, args.loci, copies)]
            for _ in range(args.pools)]

    if args.layout == "messy":
        data = format_messy(rng, rows)
    elif args.layout == "oneline":
        data = format_oneline(rows)
    else:
        data = format_tidy(rows)
    if args.para_layout == "messy":
        para = format_para_messy(rng, args.size, args.pools, args.loci)
    else:
        para = format_para_tidy(args.size, args.pools, args.loci)

    os.makedirs(args.out, exist_ok=True)
    write_text(os.path.join(args.out, "para.txt"), para)
    write_text(os.path.join(args.out, "real_data.txt"), data)
    write_text(os.path.join(args.out, "true_freqs.txt"), format_true_freqs(freqs, args.loci))
    write_text(os.path.join(args.out, "keys"), "\nq\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
