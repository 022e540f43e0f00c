#!/usr/bin/env python3
"""Generate synthetic pooled-DNA input data for pooledhap.

Usage:
    python3 tools/gen_data.py --seed S --loci L --pools N --size n --out DIR
                              [--layout tidy|messy|oneline]
                              [--para-layout tidy|messy]
                              [--common C] [--rare R] [--dirichlet ALPHA]

Everything is drawn from random.Random(S), so the same arguments give the
same files on every machine.  The script

1. draws true haplotype frequencies over the 2^L haplotypes (haplotype
   index h carries allele "bit j of h" at locus j): 2..min(6, 2^L) common
   haplotypes carry most of the mass, a few rare ones the rest, and every
   locus is polymorphic; or, with --dirichlet ALPHA, all 2^L frequencies
   from a symmetric Dirichlet(ALPHA).  Frequencies are whole multiples of
   1e-6 and sum to exactly 1, so the "%.6f" values in true_freqs.txt are
   exact;
2. samples 2n haplotype copies for each of the N pools and counts, per
   locus, the copies carrying allele 1 (c in 0..2n);
3. writes into DIR (created if missing):
     para.txt        pool size, pool number and loci (">>" in column 14)
     real_data.txt   N rows of L frequencies that the tool reads back to c
                     (see frequency_text)
     counts.txt      the same N rows of L counts c, tab-separated
     true_freqs.txt  index <TAB> allele string (locus 0 first) <TAB> "%.6f"
     keys            standard input for a run: "\\n" then "q\\n"

Layouts of real_data.txt (all denote exactly the same decimal numbers):
    tidy     one row per pool, values separated by one tab (default)
    messy    CRLF on some or all rows, runs of blanks/tabs, occasional VT/FF,
             "+" signs, exponent forms, leading ".", trailing zeros, and extra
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


def draw_dirichlet_frequencies(rng, loci, alpha):
    """Return {haplotype index: frequency in millionths} for all 2^L haplotypes
    from a symmetric Dirichlet(alpha); haplotypes rounded to 0 are left out.

    Millionths are handed out by largest remainder so that they sum to UNITS."""
    gammas = [rng.gammavariate(alpha, 1.0) for _ in range(1 << loci)]
    total = sum(gammas)
    if total == 0:
        gammas, total = [1.0] * len(gammas), float(len(gammas))
    shares = [g / total * UNITS for g in gammas]
    units = [int(s) for s in shares]
    by_remainder = sorted(range(len(shares)), key=lambda h: (units[h] - shares[h], h))
    for h in by_remainder[:UNITS - sum(units)]:
        units[h] += 1
    return {h: u for h, u in enumerate(units) if u > 0}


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


def frequency_text(c, copies):
    """The text for count c of `copies` = 2n allele copies that the tool,
    which takes trunc(2 * (n * x)) of a value x, reads back as c.

    c / (2n) itself can read back as c - 1 (0.29 becomes 57 of 200), so the
    value is moved half a count up, where rounding cannot cross an integer;
    a fixed allele (c = 2n) would then exceed 1, and 1 is written instead,
    which reads back exactly.  The same as the awk line in docs/console.md."""
    x = (c + 0.5) / copies
    if x > 1:
        x = 1.0
    return "%.15g" % x


def format_counts(counts):
    return "".join("\t".join(str(c) for c in row) + "\n" for row in counts)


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


def decimal_digits(text):
    """Split a plain decimal text into its significant digits and the power of
    ten of the last one: "0.5025" gives ("5025", -4), "1" gives ("1", 0)."""
    whole, _, fraction = text.partition(".")
    digits = (whole + fraction).lstrip("0")
    return (digits or "0"), -len(fraction)


def exponent_form(rng, text):
    """Rewrite a plain decimal text as d.ddde+-XX denoting exactly the same number."""
    digits, power = decimal_digits(text)
    exponent = power + len(digits) - 1 if digits != "0" else 0
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    if rng.random() < 0.5:
        mantissa += "0" * rng.randint(1, 3) if "." in mantissa else ".0"
    exp_text = rng.choice(["%d", "%+d", "%+03d"]) % exponent
    return mantissa + rng.choice("eE") + exp_text


def integer_mantissa_form(rng, text):
    """Rewrite a plain decimal text as <integer>e-k (e.g. 0.5025 as 5025e-4)."""
    digits, power = decimal_digits(text)
    return digits + rng.choice("eE") + str(power)


def padded_form(rng, text):
    """Append zeros after the last digit (0.5025 as 0.502500, 1 as 1.00)."""
    zeros = "0" * rng.randint(1, 4)
    return text + zeros if "." in text else text + "." + zeros


NUMBER_FORMS = {
    "plain": lambda rng, t: t,
    "padded": padded_form,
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
    p.add_argument("--dirichlet", type=float, metavar="ALPHA",
                   help="draw all 2^L frequencies from a symmetric Dirichlet(ALPHA) instead")
    args = p.parse_args(argv)
    if not 1 <= args.loci <= MAX_LOCI:
        p.error("--loci must be between 1 and %d, got %d" % (MAX_LOCI, args.loci))
    if args.pools < 1:
        p.error("--pools must be at least 1, got %d" % args.pools)
    if args.size < 1:
        p.error("--size must be at least 1, got %d" % args.size)
    if args.dirichlet is not None and not args.dirichlet > 0:
        p.error("--dirichlet must be above 0, got %s" % args.dirichlet)
    return args


def write_text(path, text):
    with open(path, "w", encoding="ascii", newline="") as f:
        f.write(text)


def main(argv=None):
    args = parse_args(argv)
    rng = random.Random(args.seed)
    if args.dirichlet is not None:
        freqs = draw_dirichlet_frequencies(rng, args.loci, args.dirichlet)
    else:
        freqs = draw_haplotype_frequencies(rng, args.loci, args.common, args.rare)
    copies = 2 * args.size
    counts = [sample_allele_counts(rng, freqs, args.loci, copies) for _ in range(args.pools)]
    rows = [[frequency_text(c, copies) for c in row] for row in counts]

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
    write_text(os.path.join(args.out, "counts.txt"), format_counts(counts))
    write_text(os.path.join(args.out, "true_freqs.txt"), format_true_freqs(freqs, args.loci))
    write_text(os.path.join(args.out, "keys"), "\nq\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
