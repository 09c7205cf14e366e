#!/usr/bin/python3
"""Measures how the tracking service copes with a hostile local process:
connections held on the control socket under a descriptor limit, data
connections that never speak, subscribers with many subscriptions that
leave at once, idle control connections and subscribers that never read
holding every place, as clients that behave, long-lived subscribers that
heartbeat or change their subscriptions, and subscribers that pile up
topics beside clients that behave. Run it in a private network namespace
(mDNS):

    scripts/netns-run.sh /usr/bin/python3 scripts/measure_connections.py \\
        --service build/bin --plugins build/tests hold --connections 1100 --limit 1024 FOLDER
    ... silent --connections 32
    ... leave --clients 32 --subscription-bytes 400
    ... idle --connections 256
    ... squat --connections 32
    ... long --seconds 120 --heartbeat-ms 1000
    ... pile --pilers 4 --every 2 --seconds 300

Each scenario starts the service itself (runWoCtrl, its output in a
temporary folder, printed in part at the end), finds it over mDNS, and
prints what it measured, one "name: value" line each.
"""

import argparse
import fcntl
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time

import zmq
import zmq.utils.monitor

from measure_service import cpu_seconds

FRAME_CODE = (0).to_bytes(4, "little")


def load_client_modules(bin_dir):
    sys.path.insert(0, os.path.abspath(bin_dir))
    import mdns_query  # noqa: F401
    import tht_client  # noqa: F401
    return sys.modules["mdns_query"], sys.modules["tht_client"]


def find_service(mdns_query, deadline):
    sock = mdns_query.open_socket()
    try:
        while time.monotonic() < deadline:
            records = mdns_query.discover(0.05, sock=sock)
            payload = next((p for p in map(mdns_query.payload_of, records) if p), None)
            if payload:
                return payload["controlSocketAddress"], payload["dataSocketAddress"]
    finally:
        sock.close()
    return None


def address_of(endpoint):
    host, port = endpoint[len("tcp://"):].rsplit(":", 1)
    return host, int(port)


# ZeroMQ's wire protocol (3.0, no security), by hand: a hostile peer need not
# use the library.
def zmtp_frame(body, more=False, command=False):
    flags = (1 if more else 0) | (4 if command else 0)
    if len(body) <= 255:
        return bytes([flags, len(body)]) + body
    return bytes([flags | 2]) + len(body).to_bytes(8, "big") + body


GREETING = b"\xff" + b"\0" * 8 + b"\x7f" + b"\x03\x00" + b"NULL" + b"\0" * 16 + b"\0" + b"\0" * 31


def ready(socket_type):
    return zmtp_frame(b"\x05READY\x0bSocket-Type" + len(socket_type).to_bytes(4, "big") + socket_type,
                      command=True)


def greeted_connections(endpoint, count, socket_type, timeout=10.0, receive_buffer=0):
    """`count` connections that greet; those the service greets back get
    their READY. Returns (all sockets, how many completed the handshake)."""
    address = address_of(endpoint)
    sockets = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.settimeout(2.0)
        try:
            s.connect(address)
            s.sendall(GREETING)
        except OSError:
            s.close()
            continue
        sockets.append(s)
    deadline = time.monotonic() + timeout
    completed = 0
    for s in sockets:
        received = b""
        try:
            while len(received) < 64:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                s.settimeout(left)
                chunk = s.recv(64 - len(received))
                if not chunk:
                    break
                received += chunk
            if len(received) == 64:
                s.sendall(ready(socket_type))
                completed += 1
        except OSError:
            pass
    return sockets, completed


class Watcher:
    """A SUB client that records when frames arrive."""

    def __init__(self, context, endpoint):
        self.sub = context.socket(zmq.SUB)
        self.sub.setsockopt(zmq.LINGER, 0)
        self.sub.setsockopt(zmq.SUBSCRIBE, b"")
        self.sub.connect(endpoint)
        self.poller = zmq.Poller()
        self.poller.register(self.sub, zmq.POLLIN)

    def frames_until(self, until):
        """Arrival times of the frames received until the monotonic time `until`."""
        times = []
        while True:
            left = (until - time.monotonic()) * 1000
            if left <= 0:
                return times
            if not self.poller.poll(left):
                continue
            parts = self.sub.recv_multipart()
            if len(parts) == 2 and parts[0] == FRAME_CODE:
                times.append(time.monotonic())

    def drain(self):
        """Drops what arrived while nobody read (it would count as a burst)."""
        while True:
            try:
                self.sub.recv(zmq.NOBLOCK)
            except zmq.Again:
                return

    def first_frame(self, timeout):
        """Seconds until a frame arrives; None after `timeout`."""
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            times = self.frames_until(min(start + timeout, time.monotonic() + 0.05))
            if times:
                return times[0] - start
        return None

    def close(self):
        self.sub.close()


def longest_gap_ms(times, start, end):
    """The longest time without a frame from `start` to `end`."""
    points = [start] + times + [end]
    return max((b - a) * 1000 for a, b in zip(points, points[1:]))


def control_answer_s(context, endpoint, timeout=10.0):
    req = context.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.connect(endpoint)
    start = time.monotonic()
    try:
        req.send_multipart([(3).to_bytes(4, "little"), b"\0"])  # profiling off
        if req.poll(int(timeout * 1000)):
            req.recv()
            return time.monotonic() - start
        return None
    finally:
        req.close()


def start_service(args, state, extra_env, limit=None):
    env = dict(os.environ)
    env["THT_PROGRAMDATA"] = state
    if args.folder:
        env["THT_REALSENSE_DRIVER"] = "playback:" + os.path.abspath(args.folder)
    else:
        env["THT_REALSENSE_DRIVER"] = "synthetic"
    if args.plugins:
        env["THT_FACE_DETECTOR_DIR"] = os.path.abspath(args.plugins)
    env.update(extra_env)
    command = [os.path.join(args.service, "tarsinHeadTrackingServiceServer"), "runWoCtrl"]
    if limit:
        command = ["prlimit", f"--nofile={limit}:{limit}"] + command
    log = open(os.path.join(state, "console.txt"), "w")
    return subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT)


def stop_service(process):
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def report(name, value, unit=""):
    if value is None:
        print(f"{name}: none")
    elif isinstance(value, float):
        print(f"{name}: {value:.3f}{unit}")
    else:
        print(f"{name}: {value}{unit}")


def hold(args, context, endpoints):
    control, data = endpoints
    watcher = Watcher(context, data)
    report("first frame s", watcher.first_frame(20))
    base = watcher.frames_until(time.monotonic() + args.window)
    report("fps before", len(base) / args.window)
    sockets, completed = greeted_connections(control, args.connections, b"DEALER")
    report("connections made", len(sockets))
    report("handshakes completed", completed)
    watcher.drain()
    start = time.monotonic()
    held = watcher.frames_until(start + args.window)
    report("fps while held", len(held) / args.window)
    report("longest gap while held ms", longest_gap_ms(held, start, start + args.window))
    report("new control client answered s", control_answer_s(context, control))
    late = Watcher(context, data)
    report("new subscriber first frame s", late.first_frame(10))
    late.close()
    watcher.drain()
    for s in sockets:
        s.close()
    released = time.monotonic()
    after = watcher.frames_until(released + args.window)
    report("first frame after release s", after[0] - released if after else None)
    report("fps after release", len(after) / args.window)
    watcher.close()


def silent(args, context, endpoints):
    _, data = endpoints
    watcher = Watcher(context, data)
    report("first frame s", watcher.first_frame(20))
    address = address_of(data)
    sockets = [socket.create_connection(address) for _ in range(args.connections)]
    late = Watcher(context, data)
    report("new subscriber first frame s", late.first_frame(60))
    late.close()
    for s in sockets:
        s.close()
    watcher.close()


def leave(args, context, endpoints):
    _, data = endpoints
    watcher = Watcher(context, data)
    report("first frame s", watcher.first_frame(20))
    peers, completed = greeted_connections(data, args.clients, b"SUB")
    report("handshakes completed", completed)
    for index, peer in enumerate(peers):
        # Distinct topics of the longest size a message may have, each a
        # branch of its own in the publisher's tree.
        payload = b""
        i = 0
        while True:
            topic = f"{index:04}{i:06}".encode() + b"t" * 12
            frame = zmtp_frame(b"\x01" + topic)
            if len(payload) + len(frame) > args.subscription_bytes:
                break
            payload += frame
            i += 1
        peer.sendall(payload)
    time.sleep(2)
    alive = 0
    for peer in peers:
        peer.setblocking(False)
        try:
            alive += 0 if peer.recv(1 << 16) == b"" else 1
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    report("subscribers still connected", alive)
    watcher.drain()
    start = time.monotonic()
    quiet = watcher.frames_until(start + 2)
    report("longest gap before ms", longest_gap_ms(quiet, start, start + 2))
    start = time.monotonic()
    for peer in peers:
        peer.close()
    after = watcher.frames_until(start + 3)
    report("longest gap as they leave ms", longest_gap_ms(after, start, start + 3))
    watcher.close()


def reference_client(args, timeout=5.0):
    """Runs tht_client.py for a few frames: (seconds, exit code, last line)."""
    start = time.monotonic()
    run = subprocess.run(["/usr/bin/python3", os.path.join(args.service, "tht_client.py"), "--frames", "3",
                          "--timeout", str(timeout)], capture_output=True, text=True, timeout=120)
    lines = (run.stdout + run.stderr).strip().splitlines()
    return time.monotonic() - start, run.returncode, lines[-1] if lines else ""


def report_reference_client(args):
    seconds, code, last = reference_client(args)
    report("tht_client.py s", seconds)
    report("tht_client.py exit", code)
    report("tht_client.py says", last)


def idle(args, context, endpoints):
    control, data = endpoints
    watcher = Watcher(context, data)
    report("first frame s", watcher.first_frame(20))
    sockets = []
    completed = 0
    while len(sockets) < args.connections:  # a few at a time: the listen backlog is short
        more, done = greeted_connections(control, min(50, args.connections - len(sockets)), b"DEALER")
        sockets += more
        completed += done
    report("handshakes completed", completed)
    time.sleep(args.hold)
    report("held s", args.hold)
    report("new control client answered s", control_answer_s(context, control))
    report_reference_client(args)
    for s in sockets:
        s.close()
    watcher.close()


def waiting(sock):
    """Bytes received on `sock` that nobody read yet."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]


def squat(args, context, endpoints):
    _, data = endpoints
    sockets, completed = greeted_connections(data, args.connections, b"SUB", receive_buffer=args.receive_buffer)
    for s in sockets:
        s.sendall(zmtp_frame(b"\x01"))  # everything, then never read
    report("handshakes completed", completed)
    # Until what the service may send them has filled their side (the
    # system grows a receive buffer left at its default as data comes).
    start = time.monotonic()
    queued = None
    full = False
    while not full and time.monotonic() - start < args.fill:
        time.sleep(1)
        now = [waiting(s) for s in sockets]
        full = now == queued
        queued = now
    report("their queues stopped growing after s" if full else "their queues still grew after s",
           time.monotonic() - start)
    report("bytes waiting in one", max(now))
    time.sleep(args.hold)
    report("then held s", args.hold)
    late = Watcher(context, data)
    report("new subscriber first frame s", late.first_frame(60))
    late.close()
    report_reference_client(args)
    for s in sockets:
        s.close()


def long_lived(args, context, endpoints):
    _, data = endpoints
    lost = []
    clients = []
    for name, options in (("heartbeats", {zmq.HEARTBEAT_IVL: args.heartbeat_ms}), ("changes", {})):
        sub = context.socket(zmq.SUB)
        sub.setsockopt(zmq.LINGER, 0)
        for option, value in options.items():
            sub.setsockopt(option, value)
        sub.setsockopt(zmq.SUBSCRIBE, b"" if name == "heartbeats" else FRAME_CODE)
        monitor = sub.get_monitor_socket(zmq.EVENT_DISCONNECTED)
        sub.connect(data)
        clients.append((name, sub, monitor))
        lost.append(0)
    error_code = (1).to_bytes(4, "little")
    frames = [0, 0]
    start = time.monotonic()
    second = 0
    quiet = [0, 0]
    while time.monotonic() - start < args.seconds:
        clients[1][1].setsockopt(zmq.SUBSCRIBE if second % 2 == 0 else zmq.UNSUBSCRIBE, error_code)
        heard = [0, 0]
        until = start + second + 1
        while time.monotonic() < until:
            for i, (_, sub, monitor) in enumerate(clients):
                while sub.poll(0):
                    sub.recv_multipart()
                    heard[i] += 1
                while monitor.poll(0):
                    monitor.recv_multipart()
                    lost[i] += 1
            time.sleep(0.005)
        for i in range(2):
            frames[i] += heard[i]
            quiet[i] += 0 if heard[i] else 1
        second += 1
    for i, (name, sub, monitor) in enumerate(clients):
        report(f"{name}: disconnects", lost[i])
        report(f"{name}: frames per second", frames[i] / args.seconds)
        report(f"{name}: seconds without a frame", quiet[i])
        monitor.close()
        sub.close()


def frame_counter(sub):
    """Frames waiting on `sub`, read."""
    frames = 0
    while sub.poll(0):
        parts = sub.recv_multipart()
        frames += 1 if len(parts) == 2 and parts[0] == FRAME_CODE else 0
    return frames


def pile(args, context, endpoints):
    """libzmq SUB pilers that read their sockets, each adding a new 2-byte
    topic every `--every` s, beside subscribers to frames that behave (one
    per `--heartbeats` interval, 0 for none). A piler cut off connects again
    by itself and sends all its topics again."""
    _, data = endpoints
    cap = 128
    behaving = []
    for ivl in args.heartbeats:
        sub = context.socket(zmq.SUB)
        sub.setsockopt(zmq.LINGER, 0)
        if ivl:
            sub.setsockopt(zmq.HEARTBEAT_IVL, ivl)
        sub.setsockopt(zmq.SUBSCRIBE, FRAME_CODE)
        monitor = sub.get_monitor_socket(zmq.EVENT_DISCONNECTED)
        sub.connect(data)
        behaving.append({"name": f"heartbeats {ivl} ms" if ivl else "no heartbeats", "sub": sub,
                         "monitor": monitor, "lost": 0, "windows": [], "frames": 0})
    pilers = []
    start = time.monotonic()
    for i in range(args.pilers):
        sub = context.socket(zmq.SUB)
        sub.setsockopt(zmq.LINGER, 0)
        monitor = sub.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED | zmq.EVENT_DISCONNECTED)
        sub.connect(data)
        for k in range(args.warm):
            sub.setsockopt(zmq.SUBSCRIBE, bytes([ord("a") + i, k]))
        pilers.append({"sub": sub, "monitor": monitor, "topics": args.warm, "up": False, "cuts": 0,
                       "next": start + args.every * i / args.pilers})
    window = start + 10
    highest = 0
    over_since = None
    longest_over = 0.0
    time_over = 0.0
    passes = 0
    last = start
    end = start + args.seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        for i, p in enumerate(pilers):
            while p["monitor"].poll(0):
                event = zmq.utils.monitor.recv_monitor_message(p["monitor"])["event"]
                if event == zmq.EVENT_HANDSHAKE_SUCCEEDED:
                    p["up"] = True
                elif event == zmq.EVENT_DISCONNECTED:
                    p["up"] = False
                    p["cuts"] += 1
            while p["sub"].poll(0):  # reading lets the library reconnect and resend
                p["sub"].recv_multipart()
            if now >= p["next"] and p["topics"] < 256:
                p["sub"].setsockopt(zmq.SUBSCRIBE, bytes([ord("a") + i, p["topics"]]))
                p["topics"] += 1
                p["next"] += args.every
        count = sum(p["topics"] for p in pilers if p["up"])
        highest = max(highest, count)
        if count > cap:
            if over_since is None:
                over_since = now
                passes += 1
            time_over += now - last
            longest_over = max(longest_over, now - over_since)
        else:
            over_since = None
        last = now
        for b in behaving:
            b["frames"] += frame_counter(b["sub"])
            while b["monitor"].poll(0):
                b["monitor"].recv_multipart()
                b["lost"] += 1
        if now >= window:
            for b in behaving:
                b["windows"].append(b["frames"])
                b["frames"] = 0
            window += 10
        time.sleep(0.01)
    seconds = time.monotonic() - start
    for b in behaving:
        windows = b["windows"] or [b["frames"]]
        report(f"{b['name']}: disconnects", b["lost"])
        report(f"{b['name']}: frames per 10 s (least, mean, most)",
               f"{min(windows)}, {sum(windows) / len(windows):.0f}, {max(windows)}")
    cuts = sum(p["cuts"] for p in pilers)
    report("pilers: cuts", cuts)
    report("pilers: cuts per second", cuts / seconds)
    report("topics the open pilers hold: highest", highest)
    report("times the count passed the cap", passes)
    report("longest stretch over the cap s", longest_over)
    report("share of time over the cap %", 100 * time_over / seconds)
    for p in pilers + behaving:
        p["monitor"].close()
        p["sub"].close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--service", default="build/bin", help="folder of the service program")
    parser.add_argument("--plugins", help="THT_FACE_DETECTOR_DIR (default: the plug-in beside the program)")
    parser.add_argument("--window", type=float, default=5.0, help="seconds of each frame-rate window")
    sub = parser.add_subparsers(dest="scenario", required=True)
    p = sub.add_parser("hold", help="control connections held under a descriptor limit")
    p.add_argument("--connections", type=int, default=1100)
    p.add_argument("--limit", type=int, default=1024)
    p.add_argument("folder", nargs="?", help="playback folder (default: the synthetic camera)")
    p = sub.add_parser("silent", help="data connections that never speak")
    p.add_argument("--connections", type=int, default=32)
    p.add_argument("folder", nargs="?")
    p = sub.add_parser("leave", help="subscribers with many subscriptions leave at once")
    p.add_argument("--clients", type=int, default=32)
    p.add_argument("--subscription-bytes", type=int, default=400)
    p.add_argument("folder", nargs="?")
    p = sub.add_parser("idle", help="greeted control connections that idle in every place")
    p.add_argument("--connections", type=int, default=256)
    p.add_argument("--hold", type=float, default=6.0, help="seconds they idle before a client comes")
    p.add_argument("folder", nargs="?")
    p = sub.add_parser("squat", help="subscribers that never read in every place")
    p.add_argument("--connections", type=int, default=32)
    p.add_argument("--hold", type=float, default=6.0, help="seconds they stay once their queues are full")
    p.add_argument("--receive-buffer", type=int, default=0, help="their SO_RCVBUF (default: the system's)")
    p.add_argument("--fill", type=float, default=300.0, help="seconds to wait at most for their queues to fill")
    p.add_argument("folder", nargs="?")
    p = sub.add_parser("long", help="a heartbeating subscriber and one that changes its subscription every second")
    p.add_argument("--seconds", type=int, default=120)
    p.add_argument("--heartbeat-ms", type=int, default=1000, help="the heartbeating subscriber's interval")
    p.add_argument("folder", nargs="?")
    p = sub.add_parser("pile", help="subscribers that pile up topics beside subscribers that behave")
    p.add_argument("--pilers", type=int, default=4, help="at most 28")
    p.add_argument("--every", type=float, default=2.0, help="seconds between a piler's new topics")
    p.add_argument("--warm", type=int, default=0, help="topics each piler subscribes at once at the start")
    p.add_argument("--seconds", type=int, default=300)
    p.add_argument("--heartbeats", type=lambda text: [int(v) for v in text.split(",")], default=[1000, 250, 0],
                   help="heartbeat intervals in ms of the subscribers that behave, 0 for none (default 1000,250,0)")
    p.add_argument("folder", nargs="?")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # this process holds the connections
    mdns_query, _ = load_client_modules(args.service)
    extra_env = {"THT_MAX_DATA_CLIENTS": str(args.clients + 1)} if args.scenario == "leave" else {}
    limit = args.limit if args.scenario == "hold" else None
    context = zmq.Context()
    with tempfile.TemporaryDirectory(prefix="measure-connections-") as state:
        process = start_service(args, state, extra_env, limit)
        try:
            endpoints = find_service(mdns_query, time.monotonic() + 20)
            if endpoints is None:
                raise SystemExit("service not found over mDNS")
            scenarios = {"hold": hold, "silent": silent, "leave": leave, "idle": idle, "squat": squat,
                         "long": long_lived, "pile": pile}
            cpu = cpu_seconds(process.pid)
            started = time.monotonic()
            scenarios[args.scenario](args, context, endpoints)
            report("service CPU %", 100 * (cpu_seconds(process.pid) - cpu) / (time.monotonic() - started))
        finally:
            stop_service(process)
            lines = []
            for folder, _, files in os.walk(state):
                for name in sorted(files):
                    if name.endswith(".txt"):
                        with open(os.path.join(folder, name), errors="replace") as f:
                            lines += f.readlines()
            interesting = [l for l in lines if any(k in l for k in (
                "disconnecting", "descriptors allowed", "camera lost", "frames again", "Too many", "skips",
                "Tracking stopped", "cut off so"))]
            report("service log lines of note", len(interesting))
            shown = interesting if len(interesting) <= 10 else interesting[:5] + ["...\n"] + interesting[-5:]
            for line in shown:
                print("  " + line.rstrip()[:200])
    context.term()


if __name__ == "__main__":
    main()
