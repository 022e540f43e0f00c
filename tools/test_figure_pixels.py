#!/usr/bin/env python3
"""What the figures of tools/figures.py show once a real renderer draws
them (rsvg-convert, Debian's librsvg2-bin): the colour of the pixels where a
haplotype block of the LD triangle, a haplotype's bar in two overlapping
windows, the decay curve and a fit's outcome must be. Installs librsvg2-bin
when missing and run as root; otherwise exits 77 (skipped) with the reason.

    test_figure_pixels.py
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
FIGURES = os.path.join(HERE, "figures.py")
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import figures  # noqa: E402  (the triangle's geometry, which the picture must follow)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def ensure_renderer():
    """The path of rsvg-convert, or None with the reason printed."""
    found = shutil.which("rsvg-convert")
    if found:
        return found
    cmd = "apt-get update && apt-get install -y librsvg2-bin"
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        print(f"skipped: no rsvg-convert to render the figures (install it with: {cmd})")
        return None
    print("installing librsvg2-bin")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for step in (["apt-get", "update"], ["apt-get", "install", "-y", "librsvg2-bin"]):
        if subprocess.run(step, env=env, stdout=subprocess.DEVNULL).returncode != 0:
            print(f"skipped: '{' '.join(step)}' failed; no rsvg-convert to render the figures")
            return None
    return shutil.which("rsvg-convert")


def read_png(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    step = 4 if colour == 6 else 3
    stride = width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - step] if x >= step else 0
            b = previous[x]
            c = previous[x - step] if x >= step else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * step:x * step + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def render(renderer, svg_path):
    png = svg_path[:-4] + ".png"
    p = subprocess.run([renderer, "-o", png, svg_path], capture_output=True, text=True)
    check(p.returncode == 0, f"rsvg-convert {svg_path}: {p.stderr}")
    return read_png(png)[2]


def hex_colour(text):
    return tuple(int(text[k:k + 2], 16) for k in (1, 3, 5))


def near(a, b, tolerance=6):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def write(directory, name, rows):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("".join("\t".join(str(c) for c in row) + "\n" for row in rows))
    return path


def run_figures(directory, *args):
    out = os.path.join(directory, "out")
    p = subprocess.run([sys.executable, FIGURES, "--out", out, *args], capture_output=True,
                       text=True, cwd=directory)
    check(p.returncode == 0, f"figures.py {args}: {p.stderr}")
    return out


RED, WHITE, GREY = hex_colour("#b2182b"), (255, 255, 255), hex_colour(figures.UNKNOWN_FILL)


def test_triangle(renderer, directory):
    # Six SNPs given out of order; SNPs at 100, 300 and 450 form a block
    # (r2 1 among them), every other pair within the distance has r2 0, and
    # the pair 100-700 is beyond it (no row).
    positions = [100, 200, 300, 450, 600, 700]
    block = {100, 300, 450}
    head = ["window", "chrom", "start", "end", "marker_a", "marker_b", "pos_a", "pos_b", "distance",
            "D", "D_prime", "abs_D_prime", "r2", "se_D"]
    rows = [head]
    for a in reversed(positions):
        for b in positions:
            if b <= a or (a, b) == (100, 700):
                continue
            r2 = 1.0 if a in block and b in block else 0.0
            rows.append([f"chr1:{a}-700", "chr1", a, 700, "m", "m", a, b, b - a, 0.1, -r2, r2, r2, 0.01])
    out = run_figures(directory, "--ld", write(directory, "pairs.tsv", rows), "--measure", "D_prime")
    pixels = render(renderer, os.path.join(out, "ld.svg"))
    n = len(positions)
    for i, a in enumerate(positions):
        for j, b in enumerate(positions):
            if j <= i:
                continue
            x, y = figures.cell_centre(i, j, n)
            got = pixels[int(y)][int(x)]
            want = GREY if (a, b) == (100, 700) else RED if a in block and b in block else WHITE
            check(near(got, want), f"triangle: pair {a}-{b} shows {got}, not {want}")


def test_haplotype_tracks(renderer, directory):
    # Windows of three SNPs one SNP apart: h010 of the first window goes on
    # as h10x in the second, and h000 as h00x; h111 of the second is new.
    head = ["window", "chrom", "start", "end", "index", "haplotype", "alleles", "frequency", "se"]
    windows = [("chr1:100-300", [("h010", 0.6), ("h000", 0.3), ("h111", 0.1)]),
               ("chr1:200-400", [("h000", 0.5), ("h101", 0.3), ("h111", 0.2)])]
    rows = [head]
    for name, haps in windows:
        start, end = name[5:].split("-")
        for k, (h, f) in enumerate(haps):
            rows.append([name, "chr1", start, end, k, h, "NA", f, 0.01])
    out = run_figures(directory, "--haplotypes", write(directory, "h.tsv", rows), "--top", "3")
    pixels = render(renderer, os.path.join(out, "haplotypes.svg"))
    # The layout the figure documents: bars in slots of a 480-pixel plot from
    # x = 60, stacked from y = 340 upwards, 300 pixels for a frequency of 1.
    slot = 480.0 / len(windows)

    def colour_of(k, h):
        y = 340.0
        for g, f in windows[k][1]:
            if g == h:
                return pixels[int(y - f * 150.0)][int(60 + (k + 0.5) * slot)]
            y -= f * 300.0

    first, second = colour_of(0, "h010"), colour_of(1, "h101")
    check(first == second and first != WHITE, f"h010 goes on as h101 in one colour: {first}, {second}")
    check(colour_of(0, "h000") == colour_of(1, "h000"), "h000 keeps its colour")
    others = {colour_of(1, "h111"), colour_of(1, "h000"), second}
    check(len(others) == 3, f"three haplotypes of one window in three colours: {others}")


def test_decay_and_fits(renderer, directory):
    head = ["window", "chrom", "start", "end", "marker_a", "marker_b", "pos_a", "pos_b", "distance",
            "D", "D_prime", "abs_D_prime", "r2", "se_D"]
    rows = [head]
    for k in range(400):  # r2 1 up to 1 kb, 0 beyond, out to 4 kb
        d = 10 * (k + 1)
        r2 = 1.0 if d <= 1000 else 0.0
        rows.append([f"chr1:{k}-{k + d}", "chr1", k, k + d, "m", "m", k, k + d, d, 0, 0, 0, r2, 0.1])
    out = run_figures(directory, "--ld", write(directory, "decay.tsv", rows), "--max-snps", "1000")
    pixels = render(renderer, os.path.join(out, "decay.svg"))
    # The plot spans x 60 to 760 for 0 to 4 kb and y 340 (r2 0) to 40 (r2 1).
    near_curve = lambda x, y: any(near(pixels[y + dy][x], RED, 40) for dy in range(-3, 4))
    check(near_curve(int(60 + 0.1 * 700), 40), "decay: the curve at r2 1 near 400 bp")
    check(near_curve(int(60 + 0.8 * 700), 340), "decay: the curve at r2 0 near 3.2 kb")
    check(not near_curve(int(60 + 0.8 * 700), 40), "decay: no curve at r2 1 near 3.2 kb")
    summary = [["window", "status", "iterations", "stop", "divergence", "max_allele_gap", "seconds",
                "method", "log_likelihood", "skipped", "message"],
               ["chr1:1-2", "ok", 3, "converged", "NA", 0.01, 0.1, "ml", -1, 0, ""]]
    out = run_figures(directory, "--summary", write(directory, "s.tsv", summary))
    pixels = render(renderer, os.path.join(out, "fits.svg"))
    check(near(pixels[47][100], hex_colour(figures.OUTCOME_FILL["converged"])),
          f"fits: the converged bar in its colour, not {pixels[47][100]}")


def main():
    renderer = ensure_renderer()
    if renderer is None:
        return 77
    with tempfile.TemporaryDirectory() as directory:
        for test in (test_triangle, test_haplotype_tracks, test_decay_and_fits):
            test(renderer, os.path.join(directory))
    print(f"{len(failures)} failed" if failures else "every figure shows what it must")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
