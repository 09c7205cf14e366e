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
WAIT_S = 30  # the bound of each wait; the test's own time limit covers them all


class IpcDemoTest(unittest.TestCase):
    def test_client_against_demo_server(self):
        server = subprocess.Popen([os.path.join(BIN, "tarsinIpcDemoServer")],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        goodbyes = None
        try:
            self.assertEqual(server.stdout.readline().strip(), "serving")
            # The advertiser holds an answer up to a second after its
            # announcement, and a busy machine adds to that: every wait below
            # ends on what it waits for, within bounds far beyond either.
            goodbyes = subprocess.Popen([sys.executable, os.path.join(BIN, "mdns_query.py"), "--timeout", str(WAIT_S),
                                         "--wait-goodbye", str(WAIT_S)],
                                        stdout=subprocess.PIPE, text=True)
            # Its answer first: a goodbye can only be told from silence by
            # one who heard the records.
            answer = goodbyes.stdout.readline()
            self.assertTrue(answer.startswith("PTR "), answer)
            client = subprocess.run(
                [sys.executable, os.path.join(BIN, "tht_client.py"), "--timeout", str(WAIT_S), "--frames", "10",
                 "--log-level", "3", "--backend", "1", "--profiling", "on"],
                capture_output=True, text=True, timeout=2 * WAIT_S)
            print(client.stdout, client.stderr)
            self.assertEqual(client.returncode, 0)
            out = client.stdout
            self.assertIn("ServerHello version=", out)
            self.assertIn("supportedFaceDetectorBackends=1", out)
            self.assertIn("LogLevel status=0", out)
            self.assertIn("FaceDetectorBackend status=0", out)
            self.assertIn("Profiling status=0", out)
            frames = [line for line in out.splitlines() if line.startswith("frame ")]
            # Ten, or more until one carries profiling: frames already on
            # their way when it went on carry none.
            self.assertGreaterEqual(len(frames), 10)
            self.assertRegex(frames[-1], r", detector \d+\.\d\d ms", out)
            self.assertTrue(any("held, no detection this frame" in line for line in frames), out)
            # Every number a frame line shows has its unit; profiling is in ms.
            for line in frames:
                for face in line.split(" | ")[1:]:
                    self.assertRegex(face, r"^face \d+ \([-\d., ]+\) mm, yaw -?\d+\.\d deg, ", line)
                self.assertRegex(line, r"^frame \d+: t=\+\d+\.\d ms, ", line)
                self.assertNotRegex(line, r"\dns\b", line)

            server.send_signal(signal.SIGTERM)
            self.assertEqual(server.wait(timeout=WAIT_S), 0)
            withdrawn, _ = goodbyes.communicate(timeout=2 * WAIT_S)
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
