#!/usr/bin/env python3
"""Lists the tests of a ctest run that skipped, each with its reason.

usage: skipped-tests.py <junit file>   (ctest --output-junit writes it)

ctest prints only "Skipped" for them; the reason is in each test's output:
a GoogleTest skip prints it on the line after "Skipped", a script that exits
with its skip code prints it last.
"""

import sys
import xml.etree.ElementTree as ET


def reason_of(output):
    lines = [line.strip() for line in (output or "").splitlines() if line.strip()]
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1]
    lines = [line for line in lines if not line.startswith("[")]
    return lines[-1] if lines else "(no reason given)"


def main(path):
    try:
        cases = ET.parse(path).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        print(f"skipped-tests: cannot read {path}: {e}", file=sys.stderr)
        return 1
    skipped = [(case.get("name"), reason_of(case.findtext("system-out")))
               for case in cases if case.find("skipped") is not None]
    if skipped:
        print(f"{len(skipped)} tests skipped:")
        for name, reason in skipped:
            print(f"  {name}: {reason}")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] in (["--help"], ["-h"]):
        print(__doc__)
        sys.exit(0)
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
