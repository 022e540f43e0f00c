#!/usr/bin/env python3
"""Figures from the tables of pooledhap-batch, as self-contained SVG files.

    figures.py --out DIR [--haplotypes FILE] [--ld FILE] [--summary FILE]
               [--windows FILE] [--region CHR[:FROM[-TO]]] [--measure r2|D_prime]
               [--top K] [--data-set NAME] [--max-windows N] [--max-snps N]

Writes into DIR, for each table given:
  haplotypes.svg  (--haplotypes) the K most common haplotypes of each window
                  (or folder) as a stacked bar, the rest as "other"; a
                  haplotype that continues into the next, overlapping
                  window keeps its colour there;
  ld.svg          (--ld) a triangle of r2 or |D'| between the SNPs of a
                  region, the SNPs' positions along the top (or the loci of
                  one folder or window);
  decay.svg       (--ld, pair tables with positions) r2 against the
                  distance of the pair, with the mean r2 of each distance bin;
  fits.svg        (--summary) how the fits ended (stop reason or status) and
                  max_allele_gap along the genome.
Each figure is made on its own: one that cannot be drawn is named on the
error stream, the others are written, and the exit status is 2.
Columns are found by their header names, so tables with or without the
columns chrom, start, end (window tables) and pos_a, pos_b (pair tables)
are read alike; without them a window's place comes from its name
CHR:FROM-TO and an SNP's from --windows. Tables named .gz are read
compressed. Standard library only.
"""
import argparse
import gzip
import math
import os
import re
import sys
import tempfile
import zlib
from xml.sax.saxutils import escape as xml_escape, quoteattr as xml_quoteattr

FONT = 'font-family="sans-serif" font-size="11"'
NA_FILL = "#888888"        # a value the table gives as NA, NaN or infinite
UNKNOWN_FILL = "#eeeeee"   # a pair of SNPs that no window estimates
OTHER_FILL = "#c8c8c8"     # the haplotypes below the K most common
# The most common haplotype of each window first, then the next ones.
RANK_FILLS = ["#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02",
              "#a6761d", "#1f78b4", "#b2df8a", "#fb9a99"]
# The outcomes of a fit, best first, with their colours.
OUTCOMES = [("converged", "#1b9e77"), ("range", "#e6ab02"), ("stalled", "#7570b3"),
            ("cap", "#d95f02"), ("refused", "#e7298a"), ("error", "#000000")]
OUTCOME_FILL = dict(OUTCOMES)
OUTCOME_RANK = {name: k for k, (name, _) in enumerate(OUTCOMES)}


class TableError(Exception):
    pass


def visible(s):
    """s with what XML 1.0 cannot hold (control bytes, U+FFFE, U+FFFF, lone
    surrogates) spelled as \\xHH or \\uHHHH."""
    out = []
    for ch in s:
        c = ord(ch)
        if ch in "\t\n\r" or 0x20 <= c <= 0xD7FF or 0xE000 <= c <= 0xFFFD or 0x10000 <= c <= 0x10FFFF:
            out.append(ch)
        else:
            out.append(f"\\x{c:02x}" if c < 0x100 else f"\\u{c:04x}")
    return "".join(out)


def escape(s):
    return xml_escape(visible(s))


def quoteattr(s):
    return xml_quoteattr(visible(s))


# ---- reading the tables -------------------------------------------------

_tables = {}


def read_table(path):
    """The header and the rows of a tab-separated table, plain or .gz, as
    dicts; read once, however many figures draw it (the rows are not changed)."""
    if path not in _tables:
        _tables[path] = read_table_file(path)
    return _tables[path]


def read_table_file(path):
    try:
        # A table named .gz is BGZF: gzip members one after the other.
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rt", encoding="utf-8", errors="replace", newline="") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise TableError(f"cannot read {path}: {e.strerror or e}")
    except EOFError:
        raise TableError(f"cannot read {path}: the compressed file is cut short")
    except zlib.error as e:
        raise TableError(f"cannot read {path}: the compressed file is damaged ({e})")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines:
        raise TableError(f"{path}: empty, not a table of pooledhap-batch")
    header = lines[0].rstrip("\r").split("\t")
    rows = []
    for number, line in enumerate(lines[1:], start=2):
        cells = line.rstrip("\r").split("\t")
        if len(cells) != len(header):
            raise TableError(f"{path}: line {number} has {len(cells)} fields, the header {len(header)}")
        rows.append(dict(zip(header, cells)))
    return header, rows


def need(path, header, *names):
    for name in names:
        if name not in header:
            raise TableError(f"{path}: no column {name} (columns: {', '.join(header)})")


def set_column(path, header):
    """'folder' or 'window': the first column names the data set."""
    if header[0] not in ("folder", "window"):
        raise TableError(f"{path}: the first column is {header[0]}, not folder or window")
    return header[0]


def number(text):
    """A table's number; None for NA, NaN and the infinities."""
    try:
        x = float(text)
    except ValueError:
        return None
    return x if math.isfinite(x) else None


def integer(text):
    try:
        return int(text)
    except ValueError:
        return None


def whole_number(path, line, row, column):
    """A column that must hold a whole number, or a TableError naming the line."""
    x = integer(row[column])
    if x is None:
        raise TableError(f"{path}: line {line}: {column} is {visible(row[column])!r}, not a whole number")
    return x


NAME_PLACE = re.compile(r"^(.*):(\d+)-(\d+)$")


def place_of(row, key):
    """(chrom, start, end) of a window: its columns, or its name CHR:FROM-TO;
    None for a folder or a window named after markers."""
    if "chrom" in row and "start" in row and "end" in row:
        start, end = integer(row["start"]), integer(row["end"])
        if row["chrom"] not in ("", "NA") and start is not None and end is not None:
            return row["chrom"], start, end
        return None
    if key != "window":
        return None
    m = NAME_PLACE.match(row[key])
    return (m.group(1), int(m.group(2)), int(m.group(3))) if m else None


REGION = re.compile(r"^(.+?)(?::(\d+)(?:-(\d+))?)?$")


def parse_region(text):
    m = REGION.match(text or "")
    if not m:
        raise TableError(f"--region {text!r}: not CHR, CHR:FROM or CHR:FROM-TO")
    chrom = m.group(1)
    start = int(m.group(2)) if m.group(2) else 0
    end = int(m.group(3)) if m.group(3) else math.inf
    if end < start:
        raise TableError(f"--region {text}: ends before it starts")
    return chrom, start, end


def inside(place, region):
    if region is None:
        return True
    if place is None:
        return False
    chrom, start, end = region
    return place[0] == chrom and place[1] >= start and place[2] <= end


def data_sets(path, header, rows, region):
    """The data sets of a table in its order, each with its rows and place,
    those that lie wholly inside the region."""
    key = set_column(path, header)
    sets, order = {}, []
    for row in rows:
        name = row[key]
        if name not in sets:
            sets[name] = {"name": name, "place": place_of(row, key), "rows": []}
            order.append(name)
        sets[name]["rows"].append(row)
    chosen = [sets[n] for n in order if inside(sets[n]["place"], region)]
    if region is not None and not chosen:
        known = [s for s in sets.values() if s["place"] is not None]
        if not known:
            raise TableError(f"{path}: its {key}s have no positions, so --region cannot choose among them")
        raise TableError(f"{path}: no {key} lies inside the region")
    return key, chosen


# ---- SVG ----------------------------------------------------------------

def fmt(x):
    return f"{x:.2f}".rstrip("0").rstrip(".")


def text(x, y, s, anchor="start", extra=""):
    return f'<text x="{fmt(x)}" y="{fmt(y)}" text-anchor="{anchor}"{extra}>{escape(s)}</text>'


def rect(x, y, w, h, fill, cls, title=None, data=None):
    attrs = "".join(f" data-{k}={quoteattr(str(v))}" for k, v in (data or {}).items())
    body = f"<title>{escape(title)}</title>" if title else ""
    return (f'<rect class="{cls}" x="{fmt(x)}" y="{fmt(y)}" width="{fmt(w)}" height="{fmt(h)}" '
            f'fill="{fill}"{attrs}>{body}</rect>')


def svg(width, height, title, parts):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{fmt(width)}" height="{fmt(height)}" '
            f'viewBox="0 0 {fmt(width)} {fmt(height)}" {FONT}>\n'
            f'<title>{escape(title)}</title>\n'
            f'<rect x="0" y="0" width="{fmt(width)}" height="{fmt(height)}" fill="#ffffff"/>\n'
            + "\n".join(parts) + "\n</svg>\n")


def mix(a, b, t):
    """The colour t of the way from a to b (t from 0 to 1), each channel
    rounded half up."""
    ca = [int(a[k:k + 2], 16) for k in (1, 3, 5)]
    cb = [int(b[k:k + 2], 16) for k in (1, 3, 5)]
    return "#" + "".join(f"{int(x + (y - x) * t + 0.5):02x}" for x, y in zip(ca, cb))


def measure_fill(value, measure):
    """r2 or |D'| from white (0) to red (1)."""
    if value is None:
        return NA_FILL
    return mix("#ffffff", "#b2182b", min(max(value, 0.0), 1.0))


def write_atomically(path, content):
    """The file is whole or absent: written beside its name, then renamed."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(content)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


# ---- haplotype frequencies along the windows -----------------------------

def window_snps(path):
    """{window: [pos of SNP 1, 2, ...]} from a window table (--windows)."""
    header, rows = read_table(path)
    need(path, header, "window", "position", "pos")
    snps = {}
    for line, row in enumerate(rows, start=2):
        digit = whole_number(path, line, row, "position")
        snps.setdefault(row["window"], {})[digit] = integer(row["pos"])
    return {w: [d[k] for k in sorted(d)] for w, d in snps.items()}


def inferred_snps(sets):
    """The SNPs of each window where the table alone tells them: the first
    and last SNPs of every window of a chromosome are SNPs, and a window
    holds those between its own (exact for windows one SNP apart)."""
    known = {}
    for s in sets:
        if s["place"] is not None:
            known.setdefault(s["place"][0], set()).update(s["place"][1:])
    inferred = {}
    for s in sets:
        if s["place"] is not None:
            c, a, b = s["place"]
            inferred[s["name"]] = sorted(p for p in known[c] if a <= p <= b)
    return inferred


def haplotype_colours(sets, shown, snps):
    """{(window, haplotype): colour}. A haplotype takes the colour of the
    most frequent haplotype of the window before it (same chromosome,
    overlapping) that has its alleles at the SNPs they share, when that
    colour is free in its window; otherwise the colour unused longest."""
    colours, last_used, clock = {}, {c: -1 for c in RANK_FILLS}, 0
    before = None
    for s in sets:
        mine, taken = shown[s["name"]], set()
        own = snps.get(s["name"])
        links = {}
        if before is not None and own is not None and s["place"] and before["place"] \
                and s["place"][0] == before["place"][0]:
            theirs = snps.get(before["name"])
            shared = sorted(set(own) & set(theirs or []))
            if shared and all(len(h) - 1 == len(own) for h, _ in mine) and \
                    all(len(h) - 1 == len(theirs) for h, _ in shown[before["name"]]):
                for h, f in mine:
                    key = "".join(h[1 + own.index(p)] for p in shared)
                    for g, fg in shown[before["name"]]:  # most frequent first
                        if "".join(g[1 + theirs.index(p)] for p in shared) == key:
                            links[h] = colours[(before["name"], g)]
                            break
        for h, _ in mine:
            c = links.get(h)
            if c is not None and c not in taken:
                colours[(s["name"], h)] = c
                taken.add(c)
        for h, _ in mine:
            if (s["name"], h) not in colours:
                c = min((x for x in RANK_FILLS if x not in taken), key=lambda x: last_used[x])
                colours[(s["name"], h)] = c
                taken.add(c)
        for c in taken:
            last_used[c] = clock
        clock += 1
        before = s
    return colours


def haplotype_figure(path, region, top, max_sets, windows_path=None):
    header, rows = read_table(path)
    need(path, header, "haplotype", "frequency")
    key, sets = data_sets(path, header, rows, region)
    if not sets:
        raise TableError(f"{path}: no rows")
    if len(sets) > max_sets:
        raise TableError(f"{path}: {len(sets)} {key}s to draw, more than --max-windows {max_sets}: "
                         f"choose a smaller --region or raise --max-windows")
    shown, rows_of, defined = {}, {}, 0
    for s in sets:
        listed = []
        for line, row in enumerate(s["rows"]):
            f = number(row["frequency"])
            if f is not None:
                defined += 1
                if not 0.0 <= f <= 1.0 + 1e-9:
                    raise TableError(f"{path}: {key} {visible(s['name'])}: frequency {row['frequency']} "
                                     "is not between 0 and 1")
            if f is not None and f > 0:
                listed.append((-f, len(listed), row))
        listed.sort()
        shown[s["name"]] = [(row["haplotype"], -neg) for neg, _, row in listed[:top]]
        rows_of[s["name"]] = [row for _, _, row in listed[:top]]
    if defined == 0:
        raise TableError(f"{path}: nothing to draw: every frequency is NA")
    # Windows sorted along the genome, so that "the window before" is a neighbour.
    if all(s["place"] is not None for s in sets):
        chroms = list(dict.fromkeys(s["place"][0] for s in sets))
        sets = sorted(sets, key=lambda s: (chroms.index(s["place"][0]), s["place"][1], s["place"][2]))
    snps = window_snps(windows_path) if windows_path else inferred_snps(sets)
    colours = haplotype_colours(sets, shown, snps)
    plot_w = max(480.0, min(1200.0, 14.0 * len(sets)))
    plot_h, left, top_margin = 300.0, 60.0, 40.0
    slot = plot_w / len(sets)
    bar_w = slot * 0.8
    parts = [text(left, 20, f"The {top} most common haplotypes of each {key}, the rest as other; "
                            "a colour follows a haplotype into the next window")]
    for k, s in enumerate(sets):
        x = left + k * slot + (slot - bar_w) / 2
        y = top_margin + plot_h
        total = 0.0
        for rank, ((h, f), row) in enumerate(zip(shown[s["name"]], rows_of[s["name"]])):
            hh = f * plot_h
            y -= hh
            total += f
            label = h + (f" ({row['alleles']})" if row.get("alleles", "NA") != "NA" else "")
            parts.append(rect(x, y, bar_w, hh, colours[(s["name"], h)], "segment",
                              f"{s['name']}: {label} {f:.4f}",
                              {"set": s["name"], "haplotype": h, "rank": rank + 1,
                               "frequency": repr(f)}))
        other = max(0.0, 1.0 - total)
        parts.append(rect(x, top_margin, bar_w, other * plot_h, OTHER_FILL, "other",
                          f"{s['name']}: other haplotypes {other:.4f}",
                          {"set": s["name"], "frequency": repr(other)}))
    # The axes: frequency on the left, the first SNP of a few windows below.
    parts.append(f'<line x1="{fmt(left)}" y1="{fmt(top_margin)}" x2="{fmt(left)}" '
                 f'y2="{fmt(top_margin + plot_h)}" stroke="#000000"/>')
    for tick in (0.0, 0.25, 0.5, 0.75, 1.0):
        y = top_margin + plot_h * (1 - tick)
        parts.append(text(left - 6, y + 4, f"{tick:g}", "end"))
    every = max(1, len(sets) // 8)
    for k in range(0, len(sets), every):
        s = sets[k]
        label = f"{s['place'][0]}:{s['place'][1]}" if s["place"] else s["name"]
        x = left + (k + 0.5) * slot
        y = top_margin + plot_h + 14
        parts.append(text(x, y, label, "end", f' transform="rotate(-30 {fmt(x)} {fmt(y)})"'))
    legend_y = top_margin + plot_h + 80
    parts.append(f'<rect x="{fmt(left)}" y="{fmt(legend_y - 9)}" width="10" height="10" fill="{OTHER_FILL}"/>')
    parts.append(text(left + 14, legend_y, "other; hover over a bar for its haplotype"))
    return svg(left + plot_w + 20, legend_y + 20, f"Haplotype frequencies ({path})", parts)


# ---- haplotypes followed along the chromosome ----------------------------

def continuing_tracks(sets, top, positions):
    """For each window its top haplotypes as (row, frequency, track): a
    haplotype continues the track of the previous window's most frequent
    haplotype that agrees with it on every SNP the two windows share
    (positions from the window table); with none shared, or no agreement,
    it starts a track of its own. Tracks number from 0 in order of start."""
    tracks, previous, next_track = [], [], 0
    previous_places = {}
    for s in sets:
        listed = []
        for row in s["rows"]:
            f = number(row["frequency"])
            if f is not None and f > 0:
                listed.append((-f, len(listed), row))
        listed.sort()
        places = {}
        for d in range(len(listed[0][2]["haplotype"]) - 1 if listed else 0):
            place = positions.get((s["name"], d + 1))
            if place is not None:
                places[place] = d
        shared = [(places[q], previous_places[q]) for q in places if q in previous_places]
        taken, here = set(), []
        for neg_f, _, row in listed[:top]:
            h = row["haplotype"][1:]
            track = None
            if shared:
                for ph, pt in previous:  # most frequent first
                    if pt not in taken and all(h[d] == ph[e] for d, e in shared):
                        track = pt
                        break
            if track is None:
                track, next_track = next_track, next_track + 1
            taken.add(track)
            here.append((row, -neg_f, track))
        tracks.append(here)
        previous = [(row["haplotype"][1:], track) for row, _, track in here]
        previous_places = places
    return tracks


def tracks_figure(path, windows_path, region, top, max_sets):
    """Stacked bars of each window's top haplotypes, a haplotype's colour
    kept from window to window where it continues (continuing_tracks)."""
    header, rows = read_table(path)
    need(path, header, "haplotype", "frequency")
    if not windows_path:
        raise TableError("--tracks needs --windows: which SNPs two windows share")
    positions = snp_positions(windows_path)
    key, sets = data_sets(path, header, rows, region)
    if not sets:
        raise TableError(f"{path}: no rows")
    if len(sets) > max_sets:
        raise TableError(f"{path}: {len(sets)} {key}s to draw, more than --max-windows {max_sets}: "
                         f"choose a smaller --region or raise --max-windows")
    plot_w = max(480.0, min(1200.0, 14.0 * len(sets)))
    plot_h, left, top_margin = 300.0, 60.0, 40.0
    slot = plot_w / len(sets)
    bar_w = slot * 0.8
    parts = [text(left, 20, f"The {top} most common haplotypes of each {key}; "
                            "a colour continues where a haplotype does")]
    for k, (s, here) in enumerate(zip(sets, continuing_tracks(sets, top, positions))):
        x = left + k * slot + (slot - bar_w) / 2
        y = top_margin + plot_h
        shown = 0.0
        for row, f, track in here:
            h = f * plot_h
            y -= h
            shown += f
            parts.append(rect(x, y, bar_w, h, RANK_FILLS[track % len(RANK_FILLS)], "track",
                              f"{s['name']}: {row['haplotype']} {f:.4f} (track {track + 1})",
                              {"set": s["name"], "haplotype": row["haplotype"],
                               "track": track + 1, "frequency": repr(f)}))
        other = max(0.0, 1.0 - shown)
        parts.append(rect(x, top_margin, bar_w, other * plot_h, OTHER_FILL, "other",
                          f"{s['name']}: other haplotypes {other:.4f}",
                          {"set": s["name"], "frequency": repr(other)}))
    parts.append(f'<line x1="{fmt(left)}" y1="{fmt(top_margin)}" x2="{fmt(left)}" '
                 f'y2="{fmt(top_margin + plot_h)}" stroke="#000000"/>')
    for tick in (0.0, 0.25, 0.5, 0.75, 1.0):
        y = top_margin + plot_h * (1 - tick)
        parts.append(text(left - 6, y + 4, f"{tick:g}", "end"))
    return svg(max(left + plot_w + 20, 640.0), top_margin + plot_h + 30, f"Haplotype tracks ({path})",
               parts)


# ---- LD triangle and decay --------------------------------------------------

POSITION_COLUMNS = [("pos_a", "pos_b"), ("position_a", "position_b")]


def snp_positions(path):
    """(window, digit) -> (chrom, pos) from a window table (--windows)."""
    header, rows = read_table(path)
    need(path, header, "window", "position", "chrom", "pos")
    places = {}
    for line, row in enumerate(rows, start=2):
        digit, pos = whole_number(path, line, row, "position"), integer(row["pos"])
        if pos is not None and row["chrom"] != "NA":
            places[(row["window"], digit)] = (row["chrom"], pos)
    return places


def measure_of(row, measure):
    """r2, or |D'| (the same whichever allele is ALT)."""
    if measure == "r2":
        return number(row["r2"])
    v = number(row["abs_D_prime"]) if "abs_D_prime" in row else number(row["D_prime"])
    return None if v is None else abs(v)


def one_set_cells(path, key, rows, measure, data_set):
    """The loci of one folder or window (the first, or data_set) and their pairs."""
    names = list(dict.fromkeys(row[key] for row in rows))
    if not names:
        raise TableError(f"{path}: no rows")
    chosen = data_set if data_set is not None else names[0]
    if chosen not in names:
        raise TableError(f"{path}: no {key} {visible(chosen)}")
    mine = [(line, r) for line, r in enumerate(rows, start=2) if r[key] == chosen]
    pairs = [(whole_number(path, line, r, "locus_a"), whole_number(path, line, r, "locus_b"), r)
             for line, r in mine]
    loci = sorted({a for a, _, _ in pairs} | {b for _, b, _ in pairs})
    index = {locus: k for k, locus in enumerate(loci)}
    cells = {}
    for a, b, r in pairs:
        i, j = sorted((index[a], index[b]))
        cells.setdefault((i, j), []).append(measure_of(r, measure))
    return f"{key} {chosen}", [f"locus {l}" for l in loci], None, cells


def placed_pairs(path, key, rows, measure, columns, places):
    """((chrom, pos), (chrom, pos), value) of every pair whose SNPs are placed:
    by the pair table's own position columns, else by the window table."""
    pairs = []
    for line, row in enumerate(rows, start=2):
        if columns is not None:
            place = place_of(row, key)
            if place is None:
                continue
            a = whole_number(path, line, row, columns[0])
            b = whole_number(path, line, row, columns[1])
            pa, pb = (place[0], a), (place[0], b)
        else:
            pa = places.get((row[key], whole_number(path, line, row, "locus_a")))
            pb = places.get((row[key], whole_number(path, line, row, "locus_b")))
            if pa is None or pb is None:
                continue
        pairs.append((pa, pb, measure_of(row, measure)))
    return pairs


def region_text(region):
    chrom, start, end = region
    if start == 0 and end == math.inf:
        return chrom
    return f"{chrom}:{start}" + ("" if end == math.inf else f"-{end}")


def pair_rows(path, measure):
    header, rows = read_table(path)
    key = set_column(path, header)
    need(path, header, "r2" if measure == "r2" else "D_prime")
    columns = next((c for c in POSITION_COLUMNS if c[0] in header and c[1] in header), None)
    if columns is None:
        need(path, header, "locus_a", "locus_b")
    return header, rows, key, columns


def region_pairs(path, pairs, region):
    if region is not None:
        pairs = [(pa, pb, v) for pa, pb, v in pairs
                 if all(p[0] == region[0] and region[1] <= p[1] <= region[2] for p in (pa, pb))]
        if not pairs:
            raise TableError(f"{path}: no pair of SNPs inside {region_text(region)}")
    return pairs


def ld_cells(path, measure, region, windows_path, data_set):
    """The title, the SNPs (labels), their places (or None) and the cells
    {(i, j): [values]}: the SNPs of the region, or the loci of one data set
    when the table does not place its SNPs (folders) or --data-set names one."""
    header, rows, key, columns = pair_rows(path, measure)
    places = snp_positions(windows_path) if windows_path and columns is None else {}
    pairs = [] if data_set is not None else placed_pairs(path, key, rows, measure, columns, places)
    if not pairs:
        if region is not None:
            raise TableError(f"{path}: its SNPs have no positions (give --windows), so --region "
                             "cannot choose among them" if data_set is None else
                             f"{path}: --region and --data-set exclude each other")
        return one_set_cells(path, key, rows, measure, data_set)
    pairs = region_pairs(path, pairs, region)
    chroms = list(dict.fromkeys(p[0] for pa, pb, _ in pairs for p in (pa, pb)))
    order = sorted({p for pa, pb, _ in pairs for p in (pa, pb)},
                   key=lambda p: (chroms.index(p[0]), p[1]))
    index = {p: k for k, p in enumerate(order)}
    cells = {}
    for pa, pb, v in pairs:
        i, j = sorted((index[pa], index[pb]))
        cells.setdefault((i, j), []).append(v)
    title = region_text(region) if region else "every window"
    return title, [f"{c}:{p}" for c, p in order], order, cells


def mean_value(values):
    """The mean of the defined values; None when no window defines it."""
    defined = [v for v in values if v is not None]
    return sum(defined) / len(defined) if defined else None


def triangle_geometry(n):
    """Cell size and the triangle's top-left corner for n SNPs."""
    size = max(4.0, min(40.0, 800.0 / max(n, 1)))
    return size, 40.0, 130.0


def cell_centre(i, j, n):
    """The centre of the diamond of SNPs i < j: the triangle points down,
    neighbours along its top edge."""
    size, left, top = triangle_geometry(n)
    return left + ((i + j) / 2 + 0.5) * size, top + (j - i) * size / 2


def ld_figure(path, measure, region, windows_path, data_set, max_snps):
    title, labels, order, cells = ld_cells(path, measure, region, windows_path, data_set)
    n = len(labels)
    if n > max_snps:
        raise TableError(f"{path}: {n} SNPs in the region, more than --max-snps {max_snps}: "
                         f"choose a smaller --region or raise --max-snps")
    size, left, tri_top = triangle_geometry(n)
    name = "r2" if measure == "r2" else "|D'|"
    right = left + n * size
    parts = [text(10, 20, f"{name} between the SNPs of {title}; a pair that several windows "
                          "estimate shows their mean")]
    # The SNPs along the top: their positions on a ruler, joined to their cells.
    ruler_y = 50.0
    if order is not None and len(order) >= 1:
        lo, hi = order[0][1], order[-1][1]
        same_chrom = all(p[0] == order[0][0] for p in order)
        parts.append(f'<line x1="{fmt(left)}" y1="{fmt(ruler_y)}" x2="{fmt(right)}" y2="{fmt(ruler_y)}" '
                     f'stroke="#000000"/>')
        for k, (c, p) in enumerate(order):
            x_at = left + ((p - lo) / (hi - lo) if same_chrom and hi > lo else (k + 0.5) / n) * (right - left)
            x_cell = left + (k + 0.5) * size
            parts.append(f'<line class="snp" x1="{fmt(x_at)}" y1="{fmt(ruler_y)}" x2="{fmt(x_cell)}" '
                         f'y2="{fmt(tri_top - 2)}" stroke="#777777" stroke-width="0.5" '
                         f'data-pos={quoteattr(f"{c}:{p}")}/>')
        parts.append(text(left, ruler_y - 6, f"{order[0][0]}:{lo}"))
        parts.append(text(right, ruler_y - 6, f"{order[-1][0]}:{hi}", "end"))
    # Pairs that no row estimates stay light grey.
    parts.append(f'<polygon class="unknown" points="{fmt(left + size / 2)},{fmt(tri_top + size / 2)} '
                 f'{fmt(right - size / 2)},{fmt(tri_top + size / 2)} {fmt(left + n * size / 2)},'
                 f'{fmt(tri_top + n * size / 2)}" fill="{UNKNOWN_FILL}"/>')
    for (i, j), values in sorted(cells.items()):
        v = mean_value(values)
        shown = "NA" if v is None else f"{v:.4f}"
        x, y = cell_centre(i, j, n)
        h = size / 2
        points = f"{fmt(x)},{fmt(y - h)} {fmt(x + h)},{fmt(y)} {fmt(x)},{fmt(y + h)} {fmt(x - h)},{fmt(y)}"
        cls = "cell" if v is not None else "cell na"
        data = {"a": labels[i], "b": labels[j], "value": "NA" if v is None else repr(v)}
        attrs = "".join(f" data-{k}={quoteattr(str(x))}" for k, x in data.items())
        parts.append(f'<polygon class="{cls}" points="{points}" fill="{measure_fill(v, measure)}"{attrs}>'
                     f'<title>{escape(f"{labels[i]} - {labels[j]}: {name} {shown} ({len(values)} estimates)")}'
                     f'</title></polygon>')
    # The colour scale.
    legend_x, legend_y = right + 30, tri_top
    steps = 20
    for k in range(steps + 1):
        v = 1.0 - k / steps
        parts.append(f'<rect class="scale" x="{fmt(legend_x)}" y="{fmt(legend_y + k * 10)}" width="16" '
                     f'height="10" fill="{measure_fill(v, measure)}"/>')
    for v in (1.0, 0.5, 0.0):
        y = legend_y + (1.0 - v) * steps * 10 + 9
        parts.append(text(legend_x + 22, y, f"{v:g}"))
    y = legend_y + (steps + 1) * 10 + 16
    parts.append(f'<rect x="{fmt(legend_x)}" y="{fmt(y)}" width="16" height="10" fill="{NA_FILL}"/>')
    parts.append(text(legend_x + 22, y + 9, "NA"))
    parts.append(f'<rect x="{fmt(legend_x)}" y="{fmt(y + 16)}" width="16" height="10" fill="{UNKNOWN_FILL}"/>')
    parts.append(text(legend_x + 22, y + 25, "not estimated"))
    return svg(legend_x + 170, max(tri_top + n * size / 2, y + 30) + 20, f"{name} ({path})", parts)


def decay_figure(path, region, max_points=20000, bins=40):
    """r2 against the distance of each pair, and the mean r2 of each of
    `bins` distance bins joined as a curve."""
    header, rows, key, columns = pair_rows(path, "r2")
    if columns is None:
        raise TableError(f"{path}: no pos_a and pos_b, so no distances to draw")
    pairs = region_pairs(path, placed_pairs(path, key, rows, "r2", columns, {}), region)
    points = [(abs(pb[1] - pa[1]), v) for pa, pb, v in pairs if v is not None]
    if not points:
        raise TableError(f"{path}: nothing to draw: no pair has an r2")
    far = max(d for d, _ in points) or 1
    left, top, w, h = 60.0, 40.0, 700.0, 300.0
    parts = [text(left, 20, f"r2 against distance, {len(points)} pairs"
                            + (f" in {region_text(region)}" if region else "")
                            + "; the line is the mean of each distance bin")]
    every = max(1, math.ceil(len(points) / max_points))
    for d, v in points[::every]:
        parts.append(f'<circle class="point" cx="{fmt(left + d / far * w)}" '
                     f'cy="{fmt(top + h * (1 - min(max(v, 0.0), 1.0)))}" r="1.5" fill="#9e9ac8" '
                     f'fill-opacity="0.5"/>')
    sums = [[0.0, 0] for _ in range(bins)]
    for d, v in points:
        b = min(bins - 1, int(d / far * bins))
        sums[b][0] += v
        sums[b][1] += 1
    curve = [(left + (b + 0.5) / bins * w, top + h * (1 - min(max(s / n, 0.0), 1.0)))
             for b, (s, n) in enumerate(sums) if n]
    parts.append(f'<line x1="{fmt(left)}" y1="{fmt(top)}" x2="{fmt(left)}" y2="{fmt(top + h)}" stroke="#000000"/>')
    parts.append(f'<line x1="{fmt(left)}" y1="{fmt(top + h)}" x2="{fmt(left + w)}" y2="{fmt(top + h)}" '
                 f'stroke="#000000"/>')
    parts.append('<polyline class="curve" fill="none" stroke="#b2182b" stroke-width="2" points="'
                 + " ".join(f"{fmt(x)},{fmt(y)}" for x, y in curve) + '"/>')
    for tick in (0.0, 0.5, 1.0):
        parts.append(text(left - 6, top + h * (1 - tick) + 4, f"{tick:g}", "end"))
        parts.append(text(left + tick * w, top + h + 16, f"{far * tick:.0f} bp", "middle"))
    return svg(left + w + 30, top + h + 40, f"LD decay ({path})", parts)


# ---- the fits --------------------------------------------------------------

def outcome(row):
    """The stop reason of an estimate, or the status of a data set without one."""
    if row["status"] != "ok":
        return row["status"]
    return row["stop"]


def fits_figure(path, region, columns=800):
    header, rows = read_table(path)
    need(path, header, "status", "stop", "max_allele_gap")
    key, sets = data_sets(path, header, rows, region)
    if not sets:
        raise TableError(f"{path}: no rows")
    entries = []
    for s in sets:
        row = s["rows"][0]
        entries.append({"name": s["name"], "place": s["place"], "outcome": outcome(row),
                        "gap": number(row["max_allele_gap"])})
    left, width = 90.0, 800.0
    parts = [text(10, 20, f"How the fits of {len(entries)} {key}s ended, and their allele gaps")]
    # How the fits ended: one bar per outcome, its length the count.
    counts = {}
    for e in entries:
        counts[e["outcome"]] = counts.get(e["outcome"], 0) + 1
    names = sorted(counts, key=lambda o: (OUTCOME_RANK.get(o, len(OUTCOMES)), o))
    most = max(counts.values())
    y = 40.0
    for o in names:
        w = counts[o] / most * (width - 120)
        parts.append(text(left - 6, y + 11, o, "end"))
        parts.append(rect(left, y, w, 14, OUTCOME_FILL.get(o, "#444444"), "outcome",
                          f"{o}: {counts[o]}", {"outcome": o, "count": counts[o]}))
        parts.append(text(left + w + 6, y + 11, str(counts[o])))
        y += 20
    # The allele gaps along the genome: windows by position, chromosomes side
    # by side; folders (or unplaced windows) in table order.
    placed = all(e["place"] is not None for e in entries)
    if placed:
        spans = {}
        for e in entries:
            c, a, b = e["place"]
            lo, hi = spans.get(c, (a, b))
            spans[c] = (min(lo, a), max(hi, b))
        chroms = list(dict.fromkeys(e["place"][0] for e in entries))
        length = sum(spans[c][1] - spans[c][0] + 1 for c in chroms)
        offset, start_of = 0, {}
        for c in chroms:
            start_of[c] = offset - spans[c][0]
            offset += spans[c][1] - spans[c][0] + 1
        for e in entries:
            c, a, b = e["place"]
            e["x"] = ((start_of[c] + (a + b) / 2) + 0.5) / length
        boundaries = [(c, (start_of[c] + spans[c][0]) / length) for c in chroms]
    else:
        for k, e in enumerate(entries):
            e["x"] = (k + 0.5) / len(entries)
        boundaries = []
    plot_top, plot_h = y + 30, 200.0
    gaps = [e["gap"] for e in entries if e["gap"] is not None]
    top_gap = nice_ceiling(max(gaps) if gaps else 0.0)
    # One column per window, or the largest gap and worst outcome of the
    # windows that fall into each of at most `columns` columns.
    binned = {}
    for e in entries:
        col = min(columns - 1, int(e["x"] * columns)) if len(entries) > columns else len(binned)
        b = binned.setdefault(col, {"x": e["x"], "gap": None, "outcome": e["outcome"], "n": 0,
                                    "names": []})
        b["n"] += 1
        if len(b["names"]) < 3:
            b["names"].append(e["name"])
        if e["gap"] is not None and (b["gap"] is None or e["gap"] > b["gap"]):
            b["gap"] = e["gap"]
        if OUTCOME_RANK.get(e["outcome"], len(OUTCOMES)) > OUTCOME_RANK.get(b["outcome"], len(OUTCOMES)):
            b["outcome"] = e["outcome"]
    parts.append(text(left, plot_top - 8, "max_allele_gap" + (" (the largest in each column)"
                                                              if len(entries) > columns else "")))
    parts.append(f'<line x1="{fmt(left)}" y1="{fmt(plot_top)}" x2="{fmt(left)}" '
                 f'y2="{fmt(plot_top + plot_h)}" stroke="#000000"/>')
    parts.append(f'<line x1="{fmt(left)}" y1="{fmt(plot_top + plot_h)}" x2="{fmt(left + width)}" '
                 f'y2="{fmt(plot_top + plot_h)}" stroke="#000000"/>')
    for tick in (0.0, 0.5, 1.0):
        parts.append(text(left - 6, plot_top + plot_h * (1 - tick) + 4, f"{top_gap * tick:.3g}", "end"))
    strip_y = plot_top + plot_h + 8
    column_w = min(6.0, max(1.0, width / min(columns, len(entries)) * 0.8))
    for b in sorted(binned.values(), key=lambda b: b["x"]):
        x = left + b["x"] * width - column_w / 2
        label = ", ".join(b["names"]) + (f" and {b['n'] - len(b['names'])} more" if b["n"] > 3 else "")
        if b["gap"] is not None:
            h = b["gap"] / top_gap * plot_h if top_gap > 0 else 0.0
            parts.append(rect(x, plot_top + plot_h - h, column_w, h, OUTCOME_FILL.get(b["outcome"], "#444444"),
                              "gap", f"{label}: max_allele_gap {b['gap']:.6g}",
                              {"gap": repr(b["gap"]), "outcome": b["outcome"], "windows": b["n"]}))
        parts.append(rect(x, strip_y, column_w, 10, OUTCOME_FILL.get(b["outcome"], "#444444"), "mark",
                          f"{label}: {b['outcome']}", {"outcome": b["outcome"], "windows": b["n"]}))
    for c, x in boundaries:
        parts.append(f'<line x1="{fmt(left + x * width)}" y1="{fmt(plot_top)}" '
                     f'x2="{fmt(left + x * width)}" y2="{fmt(strip_y + 10)}" stroke="#999999"/>')
        parts.append(text(left + x * width + 2, strip_y + 24, c))
    parts.append(text(left - 6, strip_y + 9, "outcome", "end"))
    parts.append(text(left + width, strip_y + 24, "windows by position, chromosomes side by side"
                      if placed else f"{key}s in the table's order", "end"))
    return svg(left + width + 20, strip_y + 40, f"Fits ({path})", parts)


def nice_ceiling(x):
    """The smallest of 1, 2 and 5 times a power of ten at or above x."""
    if x <= 0:
        return 1.0
    power = 10.0 ** math.floor(math.log10(x))
    for m in (1, 2, 5, 10):
        if m * power >= x * (1 - 1e-12):
            return m * power
    return 10 * power


# ---- the command -----------------------------------------------------------

def main(argv=None):
    p = argparse.ArgumentParser(description="Figures (SVG) from the tables of pooledhap-batch.")
    p.add_argument("--out", required=True, help="folder for the SVG files (created if missing)")
    p.add_argument("--haplotypes", help="haplotype table (-o): haplotypes.svg")
    p.add_argument("--ld", help="pair table (--ld): ld.svg")
    p.add_argument("--tracks", help="haplotype table (-o) of overlapping windows, with --windows: "
                   "tracks.svg, a haplotype's colour kept where it continues")
    p.add_argument("--summary", help="summary table (--summary): fits.svg")
    p.add_argument("--windows", help="window table (--windows): where each SNP of a pair table lies")
    p.add_argument("--region", help="CHR, CHR:FROM or CHR:FROM-TO: only the windows inside it")
    p.add_argument("--measure", choices=["r2", "D_prime"], default="r2", help="the heatmap's value")
    p.add_argument("--top", type=int, default=4, help="haplotypes shown per window (default 4)")
    p.add_argument("--data-set", help="the folder or window of a heatmap without positions")
    p.add_argument("--max-windows", type=int, default=500, help="bars at most (default 500)")
    p.add_argument("--max-snps", type=int, default=400, help="SNPs of a heatmap at most (default 400)")
    a = p.parse_args(argv)
    if not (a.haplotypes or a.ld or a.summary or a.tracks):
        p.error("give at least one of --haplotypes, --ld, --summary and --tracks")
    if not 1 <= a.top <= len(RANK_FILLS):
        p.error(f"--top is from 1 to {len(RANK_FILLS)}")
    try:
        region = parse_region(a.region) if a.region is not None else None
    except TableError as e:
        print(f"figures.py: {e}", file=sys.stderr)
        return 2
    figures = []
    if a.haplotypes:
        figures.append(("haplotypes.svg", lambda: haplotype_figure(a.haplotypes, region, a.top,
                                                                   a.max_windows, a.windows)))
    if a.ld:
        figures.append(("ld.svg", lambda: ld_figure(a.ld, a.measure, region, a.windows, a.data_set,
                                                    a.max_snps)))
        if a.data_set is None:
            figures.append(("decay.svg", lambda: decay_figure(a.ld, region)))
    if a.summary:
        figures.append(("fits.svg", lambda: fits_figure(a.summary, region)))
    if a.tracks:
        figures.append(("tracks.svg", lambda: tracks_figure(a.tracks, a.windows, region, a.top,
                                                            a.max_windows)))
    try:
        os.makedirs(a.out, exist_ok=True)
    except OSError as e:
        print(f"figures.py: cannot make the folder {a.out}: {e.strerror or e}", file=sys.stderr)
        return 2
    status = 0
    for name, draw in figures:
        path = os.path.join(a.out, name)
        try:
            write_atomically(path, draw())
        except TableError as e:
            if name == "decay.svg" and "no pos_a and pos_b" in str(e):
                continue  # a folder's pairs have no distances: nothing to ask for
            print(f"figures.py: {name} not drawn: {e}", file=sys.stderr)
            status = 2
            continue
        except OSError as e:
            print(f"figures.py: cannot write {path}: {e.strerror or e}", file=sys.stderr)
            status = 2
            continue
        print(path)
    return status


if __name__ == "__main__":
    sys.exit(main())
