#!/usr/bin/python3
"""Every script in scripts/ answers --help and -h with its usage on stdout and
exit 0, and a wrong argument with the usage on stderr and exit 2, without
installing, configuring, building or testing anything: the programs that do
those are replaced by stubs that record any call."""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = sys.argv[1] if len(sys.argv) > 1 else "scripts"
STUBBED = ["cmake", "ctest", "ninja", "apt-get", "sudo", "dpkg-query", "npm", "node", "unshare", "python3", "make"]
# netns-run.sh runs whatever it is given, so any word is a command to it.
TAKES_A_COMMAND = {"netns-run.sh"}


class ScriptsHelpTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.stubs = os.path.join(self.folder.name, "stubs")
        self.calls = os.path.join(self.folder.name, "calls")
        os.mkdir(self.stubs)
        for name in STUBBED:
            self.stub(name, "exit 1")

    def stub(self, name, then):
        path = os.path.join(self.stubs, name)
        with open(path, "w", encoding="utf-8") as stub:
            stub.write(f'#!/bin/sh\necho "{name} $*" >> "{self.calls}"\n{then}\n')
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def tearDown(self):
        self.folder.cleanup()

    def run_script(self, name, *arguments, **variables):
        env = dict(os.environ, PATH=self.stubs + os.pathsep + os.environ.get("PATH", ""), **variables)
        return subprocess.run(["bash", os.path.join(SCRIPTS, name), *arguments], env=env, capture_output=True,
                              text=True, timeout=30, stdin=subprocess.DEVNULL)

    def calls_made(self):
        if not os.path.exists(self.calls):
            return ""
        with open(self.calls, encoding="utf-8") as calls:
            return calls.read()

    def test_every_script(self):
        scripts = sorted(name for name in os.listdir(SCRIPTS) if name.endswith(".sh"))
        # The listing must see the scripts at all, or it proves nothing.
        for expected in ("run.sh", "test.sh", "build.sh", "sanitize.sh", "install-deps.sh"):
            self.assertIn(expected, scripts)
        for name in scripts:
            with self.subTest(script=name):
                for flag in ("--help", "-h"):
                    helped = self.run_script(name, flag)
                    self.assertEqual(helped.returncode, 0, helped.stdout + helped.stderr)
                    self.assertIn("usage", helped.stdout.lower())
                    self.assertEqual(helped.stderr, "")
                if name not in TAKES_A_COMMAND:
                    refused = self.run_script(name, "--no-such-option-here")
                    self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
                    self.assertIn("usage", refused.stderr.lower())
                    self.assertEqual(refused.stdout, "")
                self.assertEqual(self.calls_made(), "", "the script went on to install, build or run")

    def test_run_without_a_camera_says_how_to_play_back(self):
        missing = "/dev/video-not-here-97"
        refused = self.run_script("run.sh", "300", missing)
        self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
        self.assertIn(f"no camera at {missing}", refused.stderr)
        self.assertIn("scripts/run.sh 300 path/to/video.mp4", refused.stderr)
        self.assertIn("folder", refused.stderr)
        self.assertEqual(self.calls_made(), "")

    def test_run_refuses_a_frame_count_that_is_not_a_number(self):
        for frames in ("0", "-3", "ten", "5x"):
            with self.subTest(frames=frames):
                refused = self.run_script("run.sh", frames)
                self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
                self.assertIn("usage", refused.stderr.lower())
        self.assertEqual(self.calls_made(), "")

    def test_test_script_runs_tests_with_the_jobs_asked_for(self):
        self.stub("dpkg-query", 'echo "install ok installed"')
        for name in ("cmake", "ctest", "node", "npm"):
            self.stub(name, "exit 0")
        done = self.run_script("test.sh", TARSIN_JOBS="1")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        calls = self.calls_made().splitlines()
        ctest = [call for call in calls if call.startswith("ctest ")]
        self.assertEqual(len(ctest), 1, calls)
        self.assertIn(" -j 1 ", ctest[0] + " ")
        self.assertTrue(any(call.startswith("cmake --build build -j 1") for call in calls), calls)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
