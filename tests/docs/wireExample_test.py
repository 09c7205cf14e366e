#!/usr/bin/python3
"""The Python client of docs/wire.md, exactly as the page shows it, against
the demo server: discovery, hello, profiling, frames with their lists linked
and a held face. Needs a private network namespace (scripts/netns-run.sh sets
TARSIN_NETNS)."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

BIN = os.environ.get("TARSIN_BIN_DIR", "build/bin")
PAGE = os.environ.get("TARSIN_WIRE_PAGE", "docs/wire.md")


def example_of(page):
    blocks = re.findall(r"^```python\n(.*?)^```$", page, re.S | re.M)
    if len(blocks) != 1:
        raise AssertionError(f"expected one python block, found {len(blocks)}")
    return blocks[0]


class WireExampleTest(unittest.TestCase):
    def test_example_reads_the_demo_server(self):
        with open(PAGE, encoding="utf-8") as page:
            code = example_of(page.read())
        with tempfile.TemporaryDirectory() as folder:
            script = os.path.join(folder, "wire_client.py")
            with open(script, "w", encoding="utf-8") as out:
                out.write(code)
            server = subprocess.Popen([os.path.join(BIN, "tarsinIpcDemoServer")],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            try:
                self.assertEqual(server.stdout.readline().strip(), "serving")
                # Generous: the page's client waits for what it needs (the
                # answer, frames carrying profiling), so only a hang runs out.
                client = subprocess.run([sys.executable, script, "6"], capture_output=True, text=True,
                                        timeout=90, env=dict(os.environ, PYTHONPATH=BIN))
            finally:
                server.terminate()
                server.wait(timeout=30)
                server.stdout.close()
        out = client.stdout
        print(out, client.stderr)
        self.assertEqual(client.returncode, 0)
        self.assertRegex(out, r"found data=tcp://127\.0\.0\.1:\d+ control=tcp://127\.0\.0\.1:\d+")
        self.assertRegex(out, r"service version \S+, back ends 0x1")
        self.assertIn("profiling on: status 0", out)
        self.assertEqual(len(re.findall(r"^frame \d+:", out, re.M)), 6)
        self.assertEqual(len(re.findall(r"^  detector ", out, re.M)), 6, "every frame printed carries profiling")
        # The demo's face at 650 mm, 10 mm above the camera, its eyes followed
        # back to their pixels: camera y is world y negated, and a point above
        # the camera is above the 480-line image's middle. Every third frame
        # it is held without a detection.
        self.assertRegex(out, r"face 0: position \([-0-9.]+, 10\.0, 650\.0\) mm, yaw [-0-9.]+ deg, right eye "
                              r"\([-0-9.]+, -10\.0, 650\.0\) mm in camera space = pixel \(\d+, 233\) at 0\.650 m")
        # World x is camera x negated: the right eye, on the image's left, is
        # at camera x = -(world x) - 31.
        for world_x, eye_x in re.findall(r"position \(([-0-9.]+), 10\.0, 650\.0\) mm, yaw [-0-9.]+ deg, "
                                         r"right eye \(([-0-9.]+),", out):
            self.assertAlmostEqual(float(eye_x), -float(world_x) - 31.0, delta=0.11)
        self.assertIn("held (no detection this frame)", out)
        self.assertRegex(out, r"detector 8\.00 ms")


if __name__ == "__main__":
    if os.environ.get("TARSIN_NETNS") != "1":
        print("skipped:", os.environ.get("TARSIN_NETNS_SKIP", "not inside a private network namespace"))
        sys.exit(77)
    unittest.main()
