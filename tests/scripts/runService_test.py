#!/usr/bin/python3
"""scripts/run-service.sh on the scripted camera with the test plug-in: the
service's console output goes to the file it names on its first line, and
the client's lines that follow show the tracked faces with their units.
Needs a private network namespace (scripts/netns-run.sh sets TARSIN_NETNS)."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.environ["TARSIN_SCRIPTS"]
BUILD = os.environ["TARSIN_BUILD_DIR"]
TESTS = os.environ["TARSIN_TEST_DIR"]


class RunServiceTest(unittest.TestCase):
    def test_client_lines_stand_apart_and_carry_units(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "console.log")
            env = dict(os.environ, TARSIN_SERVICE_LOG=log, THT_FACE_DETECTOR_DIR=TESTS,
                       THT_REALSENSE_DRIVER="synthetic", THT_PROGRAMDATA=folder)
            env.pop("ZLD_SCRIPT", None)
            run = subprocess.run(["bash", os.path.join(SCRIPTS, "run-service.sh"), "8"], env=env,
                                 capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
            out = run.stdout
            self.assertEqual(run.returncode, 0, out + run.stderr)
            lines = out.splitlines()
            self.assertEqual(lines[0], f"service console output: {log}")
            # No service log line on the client's screen; all of them in the file.
            self.assertEqual([line for line in lines if re.match(r"\[\d\d:\d\d:\d\d\.\d{3}\] ", line)], [], out)
            with open(log, encoding="utf-8", errors="replace") as console:
                self.assertIn("version: ", console.read())
            first = "\n".join(lines[:25])
            faces = re.findall(r" \| face 0 \(-?[\d.]+, -?[\d.]+, -?[\d.]+\) mm, yaw -?[\d.]+ deg, ", first)
            self.assertTrue(faces, out)
            frames = [line for line in lines if line.startswith("frame ")]
            # Eight, or more until one carries profiling (below).
            self.assertGreaterEqual(len(frames), 8, out)
            for line in frames:
                self.assertRegex(line, r"^frame \d+: t=\+\d+\.\d ms, faces=\d+ rawFaces=\d+ detectedFaces=\d+", line)
                self.assertNotRegex(line, r"\dns\b", line)
            # Profiling goes on while the first frames may already be on their
            # way: the client reads on until a frame carries it.
            self.assertRegex(frames[-1], r", detector \d+\.\d\d ms", out)


if __name__ == "__main__":
    if os.environ.get("TARSIN_NETNS") != "1":
        print("skipped:", os.environ.get("TARSIN_NETNS_SKIP", "not inside a private network namespace"))
        sys.exit(77)
    unittest.main()
