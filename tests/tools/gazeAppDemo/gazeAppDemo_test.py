#!/usr/bin/python3
"""zvGazeAppDemo headless on the playback camera: a generated sequence of a
real face photograph, a whole 5-point calibration, then gaze points."""

import os
import re
import subprocess
import sys
import unittest

DEMO = os.environ["ZV_GAZE_APP_DEMO"]
FRAMES = os.environ["ZV_DEMO_FRAMES"]


class GazeAppDemoTest(unittest.TestCase):
    def test_calibrates_on_the_playback_camera(self):
        env = dict(os.environ, ZV_CAMERA_BACKEND="playback:" + FRAMES)
        # The photograph's estimates are not aimed at the points: only the
        # procedure is under test, so the point checks accept them.
        run = subprocess.run([DEMO, "--points", "5", "--frames", "3", "--estimates", "5",
                              "--distance-threshold", "1e6", "--fixation-threshold", "1e6", "--timeout", "60"],
                             env=env, capture_output=True, text=True, timeout=240, stdin=subprocess.DEVNULL)
        out = run.stdout
        self.assertEqual(run.returncode, 0, out + run.stderr)
        self.assertRegex(out, r"cameras: 1\n  0: ")
        corner = "cm from the display's top-left corner"
        self.assertEqual(len(re.findall(r"^point \d: look at \(\d+, \d+\) px = \([\d.]+, [\d.]+\) " + corner + "$",
                                        out, re.M)), 5, out)
        self.assertEqual(out.count("  gathered\n"), 5, out)
        self.assertIn("\ncalibrated\n", out)
        self.assertRegex(out, r"\ncalibration error: mean [\d.]+ cm, largest [\d.]+ cm over \d+ gathered frames")
        self.assertEqual(len(re.findall(r"^gaze: \(-?\d+, -?\d+\) px, \(-?[\d.]+, -?[\d.]+\) " + corner + "$",
                                        out, re.M)), 5, out)


if __name__ == "__main__":
    unittest.main()
