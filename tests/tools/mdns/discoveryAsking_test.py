#!/usr/bin/python3
"""How often discovery asks when nothing answers: mdns_query.py and
tht_client.py ask again every second unless told to ask once (--ask-every 0).
A socket on the group counts their questions. Needs a private network
namespace (scripts/netns-run.sh sets TARSIN_NETNS)."""

import os
import select
import socket
import struct
import subprocess
import sys
import time
import unittest

BIN = os.environ.get("TARSIN_BIN_DIR", "build/bin")
sys.path.insert(0, BIN)

import mdns_query  # noqa: E402

TIMEOUT_S = 2.5  # questions at 0, 1 and 2 s when asking every second


def group_listener():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", mdns_query.PORT))
    membership = socket.inet_aton(mdns_query.GROUP) + socket.inet_aton("127.0.0.1")
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    return sock


def questions_for_the_service(sock, process):
    """Queries for the service type heard until `process` has ended."""
    wanted = mdns_query.encode_name(mdns_query.SERVICE_TYPE)
    count = 0
    while True:
        ended = process.poll() is not None
        ready, _, _ = select.select([sock], [], [], 0.2)
        if ready:
            message = sock.recv(4096)
            flags, questions = struct.unpack(">HH", message[2:6]) if len(message) >= 12 else (0x8000, 0)
            count += not flags & 0x8000 and questions == 1 and message[12:12 + len(wanted)] == wanted
        elif ended:
            return count


class DiscoveryAskingTest(unittest.TestCase):
    def test_asks_again_every_second_unless_told_to_ask_once(self):
        cases = [
            ("mdns_query.py", [], "again"),
            ("mdns_query.py", ["--ask-every", "0"], "once"),
            ("tht_client.py", [], "again"),
            ("tht_client.py", ["--ask-every", "0"], "once"),
        ]
        with group_listener() as sock:
            for tool, arguments, asks in cases:
                with self.subTest(tool=tool, arguments=arguments):
                    started = time.monotonic()
                    process = subprocess.Popen(
                        [sys.executable, os.path.join(BIN, tool), "--timeout", str(TIMEOUT_S), *arguments],
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                    heard = questions_for_the_service(sock, process)
                    output = process.communicate()[0]
                    self.assertEqual(process.returncode, 1, output)  # nothing answers here
                    if asks == "once":
                        self.assertEqual(heard, 1, output)
                    else:
                        # A question a second, however late the process starts.
                        self.assertGreaterEqual(heard, 2, output)
                        self.assertLessEqual(heard, int(time.monotonic() - started) + 1, output)


if __name__ == "__main__":
    if os.environ.get("TARSIN_NETNS") != "1":
        print("skipped:", os.environ.get("TARSIN_NETNS_SKIP", "not inside a private network namespace"))
        sys.exit(77)
    unittest.main()
