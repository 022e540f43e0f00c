"""The manual page shows the worked example as docs/console.md does, and the
layout table of docs/maintainers.md describes the tree as it is.

The blocks of docs/console.md are compared with real runs by tests/e2e/examples_test.cpp;
this ties the manual page's copies to those blocks.
Run: python3 tools/test_docs.py"""
import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EMPTY_LINE = "(empty line)"


def read(path):
    with open(os.path.join(ROOT, path), newline="") as f:
        return f.read()


def manual_examples():
    """The text of every .EX ... .EE block of the manual page, with each
    marked empty line made empty again."""
    blocks = re.findall(r"^\.EX\n(.*?)^\.EE\n", read("man/pooledhap.1.in"), re.M | re.S)
    return ["".join(("" if line == EMPTY_LINE else line) + "\n"
                    for line in block.splitlines()) for block in blocks]


def readme_output(example):
    readme = read("docs/console.md")
    marker = "<!-- output: examples/%s (exit status 0) -->\n```text\n" % example
    start = readme.index(marker) + len(marker)
    return readme[start:readme.index("```\n", start)]


class ManualTest(unittest.TestCase):
    def test_example_output_is_the_readmes(self):
        self.assertIn(readme_output("five-pools"), manual_examples())

    def test_example_files_are_the_examples(self):
        for name in ("para.txt", "real_data.txt"):
            self.assertIn(read("examples/five-pools/" + name), manual_examples(), name)

    def test_no_empty_line_in_an_example(self):
        # A viewer shows a run of empty lines as one, so none is left bare.
        raw = re.findall(r"^\.EX\n(.*?)^\.EE\n", read("man/pooledhap.1.in"), re.M | re.S)
        for block in raw:
            self.assertNotIn("\n\n", "\n" + block)


def layout_rows():
    """The rooms of the layout table, each with the text of its row."""
    readme = read("docs/maintainers.md")
    start = readme.index("| room | holds | may call |")
    rows = {}
    for line in readme[start:].splitlines()[2:]:
        if not line.startswith("| `"):
            break
        room = re.match(r"\| `([a-z_]+)/` \|", line)
        rows[room.group(1)] = line
    return rows


class LayoutTest(unittest.TestCase):
    def test_every_folder_of_src_has_a_row(self):
        folders = {name for name in os.listdir(os.path.join(ROOT, "src"))
                   if os.path.isdir(os.path.join(ROOT, "src", name))}
        self.assertEqual(set(layout_rows()), folders)

    def test_every_file_a_row_names_exists(self):
        for room, row in layout_rows().items():
            for name in re.findall(r"`([\w./]+\.(?:cpp|h))`", row):
                path = name if name.startswith("include/") else os.path.join("src", room, name)
                self.assertTrue(os.path.isfile(os.path.join(ROOT, path)), "%s: %s" % (room, path))

    def test_every_header_is_named(self):
        named = set(re.findall(r"`(include/\w+\.h)`", "".join(layout_rows().values())))
        headers = {"include/" + name for name in os.listdir(os.path.join(ROOT, "include"))
                   if name.endswith(".h")}
        self.assertEqual(headers - named, set())


if __name__ == "__main__":
    unittest.main()
