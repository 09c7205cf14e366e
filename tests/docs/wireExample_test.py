#!/usr/bin/python3
"""The Python client of docs/wire.md, exactly as the page shows it: against
the demo server (discovery, hello, profiling, frames with their lists linked
and a held face), against the service when the camera cannot start, and its
discovery among datagrams that are no answer. Needs a private network
namespace (scripts/netns-run.sh sets TARSIN_NETNS)."""

import importlib.util
import itertools
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("TARSIN_BIN_DIR", "build/bin")
PAGE = os.environ.get("TARSIN_WIRE_PAGE", "docs/wire.md")
# The test plug-ins sit in the tests' folder, where ctest runs this.
PLUGINS = os.environ.get("TARSIN_PLUGIN_DIR", os.getcwd())


def example_of(page):
    blocks = re.findall(r"^```python\n(.*?)^```$", page, re.S | re.M)
    if len(blocks) != 1:
        raise AssertionError(f"expected one python block, found {len(blocks)}")
    return blocks[0]


def write_example(folder):
    with open(PAGE, encoding="utf-8") as page:
        code = example_of(page.read())
    script = os.path.join(folder, "wire_client.py")
    with open(script, "w", encoding="utf-8") as out:
        out.write(code)
    return script


def run_example(script, frames, timeout):
    return subprocess.run([sys.executable, script, str(frames)], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, PYTHONPATH=BIN))


def answer_and_strays():
    """A whole answer naming two endpoints, and datagrams that are no answer:
    a query, 5 bytes, that answer cut short at several places, and whole
    answers whose TXT record is not the payload."""
    def name(text):
        return b"".join(bytes([len(label)]) + label.encode() for label in text.split(".") if label) + b"\0"

    service, instance = "tarsinHeadTracking._tcp.local.", "local.tarsinHeadTracking._tcp.local."
    payload = bytes([10, 21]) + b"tcp://127.0.0.1:40001" + bytes([18, 21]) + b"tcp://127.0.0.1:40002"

    def answer(txt):
        ptr = name(instance)
        return (struct.pack(">6H", 0, 0x8400, 0, 1, 0, 1) +
                name(service) + struct.pack(">HHIH", 12, 1, 10, len(ptr)) + ptr +
                name(instance) + struct.pack(">HHIH", 16, 0x8001, 10, len(txt)) + txt)

    whole = answer(bytes([8 + len(payload)]) + b"payload=" + payload)
    query = struct.pack(">6H", 7, 0, 1, 0, 0, 0) + name(service) + struct.pack(">HH", 12, 0x8001)
    strays = [query, b"\x00\x01\x84\x00\x00"]
    strays += [whole[:cut] for cut in (14, 40, len(whole) - 30, len(whole) - 3)]
    strays += [answer(bytes([len(txt)]) + txt) for txt in (b"payload=\xff\xff", b"payload=hello", b"path=/")]
    return whole, strays


class WireExampleTest(unittest.TestCase):
    def test_example_reads_the_demo_server(self):
        with tempfile.TemporaryDirectory() as folder:
            script = write_example(folder)
            server = subprocess.Popen([os.path.join(BIN, "tarsinIpcDemoServer")],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            try:
                self.assertEqual(server.stdout.readline().strip(), "serving")
                # Generous: the page's client waits for what it needs (the
                # answer, frames carrying profiling), so only a hang runs out.
                client = run_example(script, 6, timeout=90)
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

    def test_example_ends_when_the_camera_cannot_start(self):
        # An empty playback folder: the service says status 5 every 2 s and
        # no frame ever comes, so the client must give up on its own.
        with tempfile.TemporaryDirectory() as folder:
            script = write_example(folder)
            empty = os.path.join(folder, "empty")
            os.mkdir(empty)
            log_path = os.path.join(folder, "service.log")
            env = dict(os.environ, THT_REALSENSE_DRIVER="playback:" + empty, THT_FACE_DETECTOR_DIR=PLUGINS,
                       LD_LIBRARY_PATH="")
            with open(log_path, "w", encoding="utf-8") as log:
                server = subprocess.Popen([os.path.join(BIN, "tarsinHeadTrackingServiceServer"), "runWoCtrl"],
                                          stdout=log, stderr=subprocess.STDOUT, env=env)
            try:
                started = time.monotonic()
                client = run_example(script, 5, timeout=60)
                took = time.monotonic() - started
            finally:
                server.send_signal(signal.SIGINT)
                server.wait(timeout=30)
            with open(log_path, encoding="utf-8") as log:
                service_log = log.read()
        print(client.stdout, client.stderr, f"ended with status {client.returncode} after {took:.1f} s")
        self.assertNotEqual(client.returncode, 0, service_log[-3000:])
        self.assertIn("engine error 5: no images to play back", client.stdout, service_log[-3000:])
        self.assertNotIn("Traceback", client.stderr)
        self.assertLess(took, 15.0)

    def test_discovery_keeps_its_deadline_among_stray_datagrams(self):
        # Nothing answers; every 0.3 s the querier's port gets a datagram
        # that is no answer. Its address comes from its own question, heard
        # on the mDNS port.
        with tempfile.TemporaryDirectory() as folder:
            spec = importlib.util.spec_from_file_location("wire_client", write_example(folder))
            client = importlib.util.module_from_spec(spec)
            sys.path.insert(0, BIN)
            try:
                spec.loader.exec_module(client)
            finally:
                sys.path.remove(BIN)
        whole, strays = answer_and_strays()
        self.assertEqual(client.endpoints_in(whole), ("tcp://127.0.0.1:40001", "tcp://127.0.0.1:40002"))
        for stray in strays:
            with self.subTest(stray=stray):
                self.assertIsNone(client.endpoints_in(stray))
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("", 5353))
        listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                            socket.inet_aton("224.0.0.251") + socket.inet_aton("127.0.0.1"))
        listener.settimeout(0.05)
        stop = threading.Event()
        sent = []

        def pester():
            querier = None
            turns = itertools.cycle(strays)
            # Ends on its own, so that a client that never returns among
            # them fails on its time instead of hanging.
            give_up = time.monotonic() + 8.0
            while not stop.is_set() and time.monotonic() < give_up:
                try:
                    _, querier = listener.recvfrom(4096)
                except socket.timeout:
                    pass
                if querier and (not sent or time.monotonic() - sent[-1] >= 0.3):
                    listener.sendto(next(turns), querier)
                    sent.append(time.monotonic())

        pestering = threading.Thread(target=pester)
        pestering.start()
        try:
            started = time.monotonic()
            found = client.discover(timeout=2.0)
            took = time.monotonic() - started
        finally:
            stop.set()
            pestering.join()
            listener.close()
        print(f"discover(timeout=2.0) gave {found} after {took:.2f} s among {len(sent)} stray datagrams")
        self.assertIsNone(found)
        self.assertLess(took, 3.5)
        self.assertGreaterEqual(len(sent), 4, "the querier got too few stray datagrams to tell")


if __name__ == "__main__":
    if os.environ.get("TARSIN_NETNS") != "1":
        print("skipped:", os.environ.get("TARSIN_NETNS_SKIP", "not inside a private network namespace"))
        sys.exit(77)
    unittest.main()
