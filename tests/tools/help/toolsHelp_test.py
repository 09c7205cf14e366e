#!/usr/bin/python3
"""Every tool in build/bin, found there rather than listed, answers --help
with its usage on stdout and exit 0, and a wrong argument with the usage on
stderr and exit 2. Left out: shared libraries and plug-ins, generated Python
modules, modules without a main, and the service program (its arguments are
its commands)."""

import os
import subprocess
import sys
import tempfile
import unittest

BIN = os.environ.get("TARSIN_BIN_DIR", "build/bin")
SERVICE = "tarsinHeadTrackingServiceServer"
WRONG = "--no-such-option-here"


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
    def run_tool(self, command, argument, folder):
        # In an empty folder and without the variables that point tools at
        # hardware or plug-ins, so a tool that ignored its arguments would
        # fail for want of input instead of doing something.
        env = {k: v for k, v in os.environ.items() if not k.startswith(("THT_", "ZLD_", "ZV_"))}
        return subprocess.run(command + [argument], cwd=folder, env=env, capture_output=True, text=True,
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
                    helped = self.run_tool(command, "--help", folder)
                    self.assertEqual(helped.returncode, 0, helped.stderr)
                    self.assertIn("usage", helped.stdout.lower())

                    refused = self.run_tool(command, WRONG, folder)
                    self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
                    self.assertIn("usage", refused.stderr.lower())
                    self.assertEqual(refused.stdout, "")
            self.assertEqual(os.listdir(folder), [], "a tool wrote files while refusing its arguments")


if __name__ == "__main__":
    unittest.main()
