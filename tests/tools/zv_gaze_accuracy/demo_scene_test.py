#!/usr/bin/python3
"""zvGazeAppDemo --scene: a scene written by zv_gaze_accuracy, played to the
application one calibration point at a time, then scored against its
targets. The point checks are opened: the procedure is under test here, the
accuracy comes from the README's command."""

import os
import re
import subprocess
import tempfile
import unittest

DEMO = os.environ["ZV_GAZE_APP_DEMO"]
ACCURACY = os.environ["ZV_GAZE_ACCURACY"]


class DemoSceneTest(unittest.TestCase):
    def test_calibrates_on_the_points_own_frames_and_scores_every_target(self):
        with tempfile.TemporaryDirectory() as folder:
            scene = os.path.join(folder, "scene")
            written = subprocess.run([ACCURACY, "--write-scene", scene, "--sizes", "640x480", "--frames", "3",
                                      "--spare", "1", "--test-frames", "1"],
                                     capture_output=True, text=True, timeout=240, stdin=subprocess.DEVNULL)
            self.assertEqual(written.returncode, 0, written.stdout + written.stderr)
            run = subprocess.run([DEMO, "--scene", scene, "--points", "9", "--frames", "3", "--estimates", "1",
                                  "--distance-threshold", "1e6", "--fixation-threshold", "1e6", "--timeout", "60"],
                                 capture_output=True, text=True, timeout=240, stdin=subprocess.DEVNULL)
            out = run.stdout
            self.assertEqual(run.returncode, 0, out + run.stderr)
            self.assertEqual(out.count("  gathered\n"), 9, out)
            self.assertIn("\ncalibrated\n", out)
            self.assertRegex(out, r"\ncalibration error: mean [\d.]+ cm, largest [\d.]+ cm over \d+ gathered frames")
            self.assertEqual(len(re.findall(r"^target \( *[\d.]+, +[\d.]+\) cm from the display's top-left corner: "
                                            r"1 frames, mean error [\d.]+ cm$", out, re.M)), 25, out)
            self.assertRegex(out, r"errors against the scene's targets: 25 frames \(0 failed\), median [\d.]+ cm")
            # The playback folder is the demo's own and goes with it.
            self.assertEqual([n for n in os.listdir(tempfile.gettempdir()) if n.startswith("zvGazeAppDemo.")
                              and os.path.getmtime(os.path.join(tempfile.gettempdir(), n)) > os.path.getmtime(scene)],
                             [])


if __name__ == "__main__":
    unittest.main()
