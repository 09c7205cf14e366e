#!/usr/bin/python3
"""Every tool in build/bin, found there rather than listed, answers --help
with its usage on stdout and exit 0, and an unknown argument with a line
naming it and the usage on stderr and exit 2; a table holds the other wrong
arguments (a missing or bad value, a wrong count) and the reasons given.
Left out: shared libraries and plug-ins, generated Python modules, modules
without a main, and the service program (its arguments are its commands)."""

import os
import subprocess
import sys
import tempfile
import unittest

BIN = os.environ.get("TARSIN_BIN_DIR", "build/bin")
SERVICE = "tarsinHeadTrackingServiceServer"
WRONG = "--no-such-option-here"

# The C++ tools word their reasons alike (tools/common/usage.h); the Python
# ones are argparse's.
UNKNOWN = {"cpp": f"unknown argument {WRONG}", "py": f"unrecognized arguments: {WRONG}"}

# Wrong arguments other than an unknown one: (tool, arguments, the reason on
# stderr: its first line for a C++ tool, its last for a Python one, where
# argparse puts the usage first). Numbers are whole: trailing text is refused,
# and so is a negative count.
REASONS = [
    ("zvGazeAppDemo", ["--frames"], "missing value of --frames"),
    ("zvGazeAppDemo", ["--frames", "0"], "bad value of --frames: 0"),
    ("zv_gaze_accuracy", ["--subjects"], "missing value of --subjects"),
    ("zv_gaze_accuracy", ["--bogus-arg", "1"], "unknown argument --bogus-arg"),
    ("make_photo_sequence", ["--frames", "many"], "bad value of --frames: many"),
    ("make_photo_sequence", ["--path", "circle"], "bad value of --path: circle"),
    ("make_photo_sequence", ["--frames", "3"], "--photo and --out are needed"),
    ("make_photo_sequence", ["--frames", "3x"], "bad value of --frames: 3x"),
    ("make_photo_sequence", ["--width", "-640"], "bad value of --width: -640"),
    ("make_photo_sequence", ["--scale", "1.5x"], "bad value of --scale: 1.5x"),
    ("make_synthetic_scene", ["--noise"], "missing value of --noise"),
    ("make_synthetic_scene", ["--width", "640px"], "bad value of --width: 640px"),
    ("make_synthetic_scene", ["--fx", "500x"], "bad value of --fx: 500x"),
    ("make_synthetic_scene", ["--seed", "-1"], "bad value of --seed: -1"),
    ("make_synthetic_scene", ["--display-mm", "345,194mm"], "bad value of --display-mm: 345,194mm"),
    ("zv_pack_floats", ["--count", "3x"], "bad value of --count: 3x"),
    ("zv_pack_floats", ["--count", "-1"], "bad value of --count: -1"),
    ("zvGazeAppDemo", ["--stream", "-640x480@30"], "bad value of --stream: -640x480@30"),
    ("zv_gaze_accuracy", ["--sizes", "-640x480"], "bad value of --sizes: -640x480"),
    ("zv_eye_variants", ["--moves", "0.5:0.2x", "in", "out"], "bad value of --moves: 0.5:0.2x"),
    ("zvEstimatorDemo", ["face.png", "--frames"], "missing value of --frames"),
    ("zvEstimatorDemo", ["face.png", "--frames", "abc"], "bad value of --frames: abc"),
    ("zvEstimatorDemo", ["face.png", "--type", "gaze"], "bad value of --type: gaze"),
    # A leading 0 is decimal, not octal: 08 is taken, the next argument refused.
    ("zvEstimatorDemo", ["face.png", "--frames", "08", "--bogus"], "unknown argument --bogus"),
    ("zvEstimatorDemo", ["face.png", "--frames", "-1"], "bad value of --frames: -1"),
    ("zolvexApiDemo", ["--focal", "wide", "face.png"], "bad value of --focal: wide"),
    ("zv_run_model", ["model", "--delegate", "7"], "bad value of --delegate: 7"),
    ("zv_encrypt_resource", ["encrypt", "--stride", "0"], "bad value of --stride: 0"),
    ("zv_make_test_model", ["--write-all"], "missing value of --write-all"),
    ("zv_eye_variants", ["--moves", "up", "in", "out"], "bad value of --moves: up"),
    ("tarsinTrackerDemo", ["1", "2"], "wrong number of arguments: 2 (expected at most 1)"),
    ("tarsinEngineDemo", ["-5"], "bad frame count: -5"),
    ("zv_pack_model", ["metadata.json"], "wrong number of arguments: 1 (expected 3)"),
    ("landmarkDemo", [], "wrong number of arguments: 0 (expected 1 or 2)"),
    ("mdns_flood.py", ["--questions", "70000"], "mdns_flood.py: error: --questions takes 1 to 334"),
    ("mdns_flood.py", ["--processes", "-1"], "mdns_flood.py: error: --processes takes 1 or more"),
    ("tht_client.py", ["--frames", "-1"], "tht_client.py: error: --frames takes 0 or more"),
]


def tools():
    found = []
    for name in sorted(os.listdir(BIN)):
        path = os.path.join(BIN, name)
        if not os.path.isfile(path) or name == SERVICE or ".so" in name or name.endswith("_pb2.py"):
            continue
        if name.endswith(".py"):
            with open(path, encoding="utf-8") as source:
                if "__main__" in source.read():
                    found.append((name, ["/usr/bin/python3", path]))
        elif os.access(path, os.X_OK):
            found.append((name, [path]))
    return found


class ToolsHelpTest(unittest.TestCase):
    def run_tool(self, command, arguments, folder):
        # In an empty folder and without the variables that point tools at
        # hardware or plug-ins, so a tool that ignored its arguments would
        # fail for want of input instead of doing something.
        env = {k: v for k, v in os.environ.items() if not k.startswith(("THT_", "ZLD_", "ZV_"))}
        return subprocess.run(command + arguments, cwd=folder, env=env, capture_output=True, text=True,
                              timeout=20, stdin=subprocess.DEVNULL)

    def test_every_tool(self):
        found = tools()
        names = [name for name, _ in found]
        # The search must see the tools at all, or it proves nothing.
        self.assertIn("tarsinEngineDemo", names)
        self.assertIn("tht_client.py", names)
        with tempfile.TemporaryDirectory() as folder:
            for name, command in found:
                with self.subTest(tool=name):
                    helped = self.run_tool(command, ["--help"], folder)
                    self.assertEqual(helped.returncode, 0, helped.stderr)
                    self.assertIn("usage", helped.stdout.lower())

                    refused = self.run_tool(command, [WRONG], folder)
                    self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
                    self.assertIn("usage", refused.stderr.lower())
                    self.assertIn(UNKNOWN["py" if name.endswith(".py") else "cpp"], refused.stderr)
                    self.assertEqual(refused.stdout, "")
            self.assertEqual(os.listdir(folder), [], "a tool wrote files while refusing its arguments")

    def test_reasons(self):
        found = dict(tools())
        with tempfile.TemporaryDirectory() as folder:
            for name, arguments, reason in REASONS:
                with self.subTest(tool=name, arguments=arguments):
                    self.assertIn(name, found)
                    refused = self.run_tool(found[name], arguments, folder)
                    self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
                    lines = refused.stderr.splitlines()
                    self.assertEqual(lines[-1 if name.endswith(".py") else 0], reason)
                    self.assertIn("usage", refused.stderr.lower())
                    self.assertNotIn("Traceback", refused.stderr)
            self.assertEqual(os.listdir(folder), [], "a tool wrote files while refusing its arguments")


if __name__ == "__main__":
    unittest.main()
