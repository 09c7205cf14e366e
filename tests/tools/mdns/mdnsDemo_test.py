#!/usr/bin/python3
"""The demo advertiser and the Python querier together: the querier finds the
two endpoints and sees the goodbye when the demo stops. Needs a private
network namespace (scripts/netns-run.sh sets TARSIN_NETNS)."""

import os
import signal
import subprocess
import sys
import unittest

BIN = os.environ.get("TARSIN_BIN_DIR", "build/bin")
DATA = "tcp://127.0.0.1:41001"
CONTROL = "tcp://127.0.0.1:41002"


class MdnsDemoTest(unittest.TestCase):
    def test_query_answer_and_goodbye(self):
        demo = subprocess.Popen([os.path.join(BIN, "tarsinMdnsAdvertiserDemo"), DATA, CONTROL],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            self.assertIn("advertising", demo.stdout.readline())
            # The answer may be held a second after the announcement, and a
            # busy machine adds to that: the wait ends on the answer.
            query = subprocess.Popen([sys.executable, os.path.join(BIN, "mdns_query.py"), "--timeout", "30",
                                      "--wait-goodbye", "10"],
                                     stdout=subprocess.PIPE, text=True)
            lines = []
            for line in query.stdout:
                lines.append(line)
                if "payload" in line:
                    break
            demo.send_signal(signal.SIGTERM)
            self.assertEqual(demo.wait(timeout=10), 0)
            rest, _ = query.communicate(timeout=15)
            output = "".join(lines) + rest
            print(output)
            self.assertEqual(query.returncode, 0, output)
            self.assertIn("PTR tarsinHeadTracking._tcp.local. -> local.tarsinHeadTracking._tcp.local.", output)
            self.assertIn(f"payload data={DATA} control={CONTROL}", output)
            goodbyes = [line for line in output.splitlines() if line.startswith("goodbye")]
            self.assertEqual(len(goodbyes), 2, output)
            self.assertTrue(all(line.endswith("ttl 0") or " ttl 0 " in line for line in goodbyes), output)
        finally:
            if demo.poll() is None:
                demo.kill()
                demo.wait()


if __name__ == "__main__":
    if os.environ.get("TARSIN_NETNS") != "1":
        print("skipped:", os.environ.get("TARSIN_NETNS_SKIP", "not inside a private network namespace"))
        sys.exit(77)
    unittest.main()
