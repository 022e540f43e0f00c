#!/usr/bin/env python3
"""Checks the compile lines of a build tree, from its compile_commands.json
(written by every generator when CMAKE_EXPORT_COMPILE_COMMANDS is on):
every compile must keep -ffp-contract=off (as its last say on contraction)
and -fno-builtin-pow, and none may license value-changing arithmetic.

    check_flags.py BUILD_DIR
"""
import json
import os
import shlex
import sys

FORBIDDEN = ("-ffast-math", "-Ofast", "-funsafe-math-optimizations", "-fassociative-math",
             "-freciprocal-math")


def problem(args):
    bad = [a for a in args if a in FORBIDDEN]
    if bad:
        return "licenses value-changing arithmetic (%s)" % " ".join(bad)
    contract = [a for a in args if a.startswith("-ffp-contract=")]
    if not contract or contract[-1] != "-ffp-contract=off":
        return "lacks -ffp-contract=off as its last -ffp-contract"
    pow_flags = [a for a in args if a in ("-fno-builtin-pow", "-fbuiltin-pow", "-fbuiltin")]
    if not pow_flags or pow_flags[-1] != "-fno-builtin-pow":
        return "lacks -fno-builtin-pow as its last word on the builtin pow"
    return None


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path = os.path.join(sys.argv[1], "compile_commands.json")
    try:
        with open(path) as f:
            entries = json.load(f)
    except (OSError, ValueError) as e:
        print("no compile commands in %s: %s (configure with "
              "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" % (sys.argv[1], e))
        return 1
    if not entries:
        print("%s lists no compile" % path)
        return 1
    failures = 0
    for e in entries:
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        p = problem(args)
        if p:
            failures += 1
            print("%s: %s" % (e["file"], p))
    if failures:
        print("%d of %d compiles in %s break the floating-point flags" % (failures, len(entries),
                                                                          path))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
