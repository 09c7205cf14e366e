#!/usr/bin/python3
"""Measures the tracking service on playback folders: CPU share while it
streams, peak resident memory and the time from process start to the first
frame a client receives. Run it through scripts/measure-service.sh (mDNS
needs the private network namespace).

Each run starts the service with the playback camera on one folder, finds it
over mDNS, subscribes and waits for the first frame; then it keeps receiving
for a warm-up and a measured window, reads utime + stime from /proc/<pid>/stat
at both ends of the window and VmHWM from /proc/<pid>/status at its end, and
stops the service with SIGINT. Runs go round-robin over services and folders,
so builds compared side by side see the same machine load.

    measure_service.py --runs 5 --service before=/path/to/old/bin \\
        --service after=build/bin 10=folder10 demo=build/bin/assets/demo/photo_sequence/frames
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import zmq


def load_client_modules(bin_dir):
    sys.path.insert(0, os.path.abspath(bin_dir))
    import mdns_query  # noqa: F401
    import tht_client  # noqa: F401
    return sys.modules["mdns_query"], sys.modules["tht_client"]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; fields[0] is field 3 (state).
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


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


def receive_frames(sub, count_until, frame_code, pb, period_ms):
    """Frames received until the monotonic time count_until, and the camera
    periods missed between them (from the frames' time stamps, which lie on
    the camera's grid)."""
    frames = missed = 0
    last_ms = None
    poller = zmq.Poller()
    poller.register(sub, zmq.POLLIN)
    while True:
        remaining_ms = (count_until - time.monotonic()) * 1000
        if remaining_ms <= 0:
            return frames, missed
        if not poller.poll(remaining_ms):
            continue
        parts = sub.recv_multipart()
        if len(parts) == 2 and parts[0] == frame_code:
            frames += 1
            frame = pb.Frame()
            frame.ParseFromString(parts[1])
            if last_ms is not None:
                missed += max(0, round((frame.timestamp.ms - last_ms) / period_ms) - 1)
            last_ms = frame.timestamp.ms


def one_run(server, folder, modules, args):
    mdns_query, tht_client = modules
    env = dict(os.environ)
    # "driver:NAME" names a camera driver (synthetic, v4l2:/dev/video0) instead of a folder.
    env["THT_REALSENSE_DRIVER"] = folder[7:] if folder.startswith("driver:") else "playback:" + os.path.abspath(folder)
    env.pop("THT_FACE_DETECTOR_DIR", None)
    env.pop("ZLD_SCRIPT", None)
    with tempfile.TemporaryDirectory(prefix="measure-service-") as state:
        env["THT_PROGRAMDATA"] = state
        started = time.monotonic()
        process = subprocess.Popen([server, "runWoCtrl"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        client = None
        try:
            endpoints = find_service(mdns_query, started + args.timeout)
            if endpoints is None:
                raise RuntimeError("service not found over mDNS")
            client = tht_client.Client(endpoints[0], endpoints[1], int(args.timeout * 1000))
            sub = client.subscribe()
            client.hello(0, 0)
            frame_code = tht_client.type_part(0)
            while True:
                parts = sub.recv_multipart()  # raises zmq.Again after the timeout
                if len(parts) == 2 and parts[0] == frame_code:
                    break
            first_frame_s = time.monotonic() - started
            period_ms = 1000.0 / args.fps
            receive_frames(sub, time.monotonic() + args.warmup, frame_code, tht_client.pb, period_ms)
            cpu_before, window_start = cpu_seconds(process.pid), time.monotonic()
            frames, missed = receive_frames(sub, window_start + args.window, frame_code, tht_client.pb, period_ms)
            cpu_after, window_end = cpu_seconds(process.pid), time.monotonic()
            hwm_mb = status_kb(process.pid, "VmHWM") / 1024
            wall = window_end - window_start
            return {"cpu": 100 * (cpu_after - cpu_before) / wall, "hwm": hwm_mb, "first": first_frame_s,
                    "fps": frames / wall, "missed": missed}
        finally:
            if client is not None:
                client.close()
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--service", action="append", default=[],
                        help="LABEL=BIN_DIR of a build's bin folder (repeatable; default: build/bin)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--warmup", type=float, default=1.0, help="seconds received before the window")
    parser.add_argument("--window", type=float, default=6.0, help="seconds of the measured window")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds to wait for the service or a frame")
    parser.add_argument("--fps", type=float, default=90.0, help="the camera's frame rate (for missed periods)")
    parser.add_argument("folders", nargs="+",
                        help="LABEL=FOLDER of a playback folder (or video), or LABEL=driver:NAME for another camera")
    args = parser.parse_args()
    # Arguments are checked first, so --help and a wrong one answer here; the
    # runs need mDNS, which stays inside a private network namespace.
    if os.environ.get("TARSIN_NETNS") != "1" and "TARSIN_NETNS_SKIP" not in os.environ:
        here = os.path.dirname(os.path.abspath(__file__))
        os.execvp("bash", ["bash", os.path.join(here, "netns-run.sh"), sys.executable, os.path.abspath(__file__),
                           *sys.argv[1:]])

    services = [s.split("=", 1) if "=" in s else (s, s) for s in (args.service or ["build/bin"])]
    folders = [f.split("=", 1) if "=" in f else (os.path.basename(f.rstrip("/")), f) for f in args.folders]
    modules = load_client_modules(services[0][1])
    results = {}
    for run in range(args.runs):
        for folder_label, folder in folders:
            for label, bin_dir in services:
                server = os.path.join(bin_dir, "tarsinHeadTrackingServiceServer")
                try:
                    result = one_run(server, folder, modules, args)
                except Exception as error:  # a failed run is reported, the others go on
                    print(f"run {run + 1} {label} {folder_label}: failed: {error}", flush=True)
                    continue
                results.setdefault((label, folder_label), []).append(result)
                print(f"run {run + 1} {label:>8} {folder_label:>8}: cpu {result['cpu']:5.1f} %  "
                      f"VmHWM {result['hwm']:6.1f} MB  first frame {result['first']:5.2f} s  "
                      f"{result['fps']:5.1f} frames/s  {result['missed']} periods missed", flush=True)

    print(f"\nmedians of {args.runs} runs (min-max); load {os.getloadavg()[0]:.2f}")
    print(f"{'service':>8} {'folder':>8} | {'CPU % of a core':>18} | {'VmHWM MB':>17} | "
          f"{'first frame s':>15} | frames/s | missed periods")
    for label, _ in services:
        for folder_label, _ in folders:
            rows = results.get((label, folder_label), [])
            if not rows:
                print(f"{label:>8} {folder_label:>8} | no successful run")
                continue

            def cell(key, fmt):
                values = [r[key] for r in rows]
                return (f"{statistics.median(values):{fmt}} ({min(values):{fmt}}-{max(values):{fmt}})")
            print(f"{label:>8} {folder_label:>8} | {cell('cpu', '.1f'):>18} | {cell('hwm', '.0f'):>17} | "
                  f"{cell('first', '.2f'):>15} | {statistics.median(r['fps'] for r in rows):8.1f} | "
                  f"{statistics.median(r['missed'] for r in rows):.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
