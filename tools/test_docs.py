"""The manual page shows the worked example as the README does.

The README's blocks are compared with real runs by tests/e2e/examples_test.cpp;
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
    readme = read("README.md")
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


if __name__ == "__main__":
    unittest.main()
