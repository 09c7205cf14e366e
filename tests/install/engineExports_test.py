#!/usr/bin/python3
"""The engine library's exports are a reviewed list, and its SONAME carries
the interface version while the plain name stays a link to it.
Usage: engineExports_test.py <engine library file> <allow-list>"""

import os
import subprocess
import sys
import unittest

LIBRARY, ALLOW_LIST = sys.argv[1], sys.argv[2]
SANITIZER_PREFIXES = ("__asan", "__ubsan", "__tsan", "__sanitizer", "__lsan")


def output_of(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


class EngineExportsTest(unittest.TestCase):
    def test_exports_match_the_allow_list(self):
        exported = {line.split()[-1] for line in output_of("nm", "-D", "--defined-only", LIBRARY).splitlines()
                    if line.strip()}
        # A sanitizer build may add its own hooks; they are not the engine's.
        exported = {name for name in exported if not name.startswith(SANITIZER_PREFIXES)}
        with open(ALLOW_LIST, encoding="utf-8") as listed:
            allowed = {line.strip() for line in listed if line.strip() and not line.startswith("#")}
        # The undefined-behaviour sanitizer's check of dynamic types needs
        # every class's type information and virtual table visible: those are
        # compared in the normal build only.
        if "__ubsan_vptr_type_cache" in output_of("nm", "-D", LIBRARY):
            runtime_types = ("_ZTI", "_ZTS", "_ZTV")
            exported = {name for name in exported if not name.startswith(runtime_types)}
            allowed = {name for name in allowed if not name.startswith(runtime_types)}
        self.assertEqual(sorted(exported - allowed), [], "exported but not on the list")
        self.assertEqual(sorted(allowed - exported), [], "on the list but no longer exported")

    def test_soname_and_link_name(self):
        self.assertIn("SONAME               libtarsinHeadTrackingEngine.so.0", output_of("objdump", "-p", LIBRARY))
        self.assertEqual(os.path.basename(LIBRARY), "libtarsinHeadTrackingEngine.so.0")
        link = os.path.join(os.path.dirname(LIBRARY), "libtarsinHeadTrackingEngine.so")
        self.assertEqual(os.readlink(link), "libtarsinHeadTrackingEngine.so.0")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
