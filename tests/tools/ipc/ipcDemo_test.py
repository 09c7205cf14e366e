#!/usr/bin/python3
"""The demo server and the reference client together: discovery, the hello,
the control requests and ten decoded frames with a held face; on SIGTERM the
server withdraws its advertisement once. Needs a private network namespace
(scripts/netns-run.sh sets TARSIN_NETNS)."""

import os
import re
import signal
import subprocess
import sys
import unittest

BIN = os.environ.get("TARSIN_BIN_DIR", "build/bin")


class IpcDemoTest(unittest.TestCase):
    def test_client_against_demo_server(self):
        server = subprocess.Popen([os.path.join(BIN, "tarsinIpcDemoServer")],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        goodbyes = None
        try:
            self.assertEqual(server.stdout.readline().strip(), "serving")
            goodbyes = subprocess.Popen([sys.executable, os.path.join(BIN, "mdns_query.py"), "--wait-goodbye", "30"],
                                        stdout=subprocess.PIPE, text=True)
            client = subprocess.run(
                [sys.executable, os.path.join(BIN, "tht_client.py"), "--frames", "10", "--log-level", "3",
                 "--backend", "1", "--profiling", "on"],
                capture_output=True, text=True, timeout=30)
            print(client.stdout, client.stderr)
            self.assertEqual(client.returncode, 0)
            out = client.stdout
            self.assertIn("ServerHello version=", out)
            self.assertIn("supportedFaceDetectorBackends=1", out)
            self.assertIn("LogLevel status=0", out)
            self.assertIn("FaceDetectorBackend status=0", out)
            self.assertIn("Profiling status=0", out)
            frames = [line for line in out.splitlines() if line.startswith("frame ")]
            self.assertEqual(len(frames), 10)
            self.assertTrue(any("held, no detection this frame" in line for line in frames), out)
            # Every number a frame line shows has its unit; profiling is in ms.
            for line in frames:
                for face in line.split(" | ")[1:]:
                    self.assertRegex(face, r"^face \d+ \([-\d., ]+\) mm, yaw -?\d+\.\d deg, ", line)
                self.assertRegex(line, r"^frame \d+: t=\+\d+\.\d ms, ", line)
                self.assertNotRegex(line, r"\dns\b", line)

            server.send_signal(signal.SIGTERM)
            self.assertEqual(server.wait(timeout=10), 0)
            withdrawn, _ = goodbyes.communicate(timeout=30)
            print(withdrawn)
            self.assertEqual(goodbyes.returncode, 0, withdrawn)
            lines = [line for line in withdrawn.splitlines() if line.startswith("goodbye")]
            # One goodbye datagram: its PTR and its TXT record, both TTL 0.
            self.assertEqual(len(lines), 2, withdrawn)
            self.assertTrue(all(re.search(r"\bttl 0\b", line) for line in lines), withdrawn)
        finally:
            for process in (server, goodbyes):
                if process and process.poll() is None:
                    process.kill()
                    process.wait()
                if process:
                    process.stdout.close()


if __name__ == "__main__":
    if os.environ.get("TARSIN_NETNS") != "1":
        print("skipped:", os.environ.get("TARSIN_NETNS_SKIP", "not inside a private network namespace"))
        sys.exit(77)
    unittest.main()
