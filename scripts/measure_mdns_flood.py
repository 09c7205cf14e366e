#!/usr/bin/python3
"""Measures what floods of mDNS questions cost the tracking service. Run it
through scripts/measure-mdns-flood.sh (mDNS needs the private network
namespace).

The service runs on the demo playback folder, installed (its log file under a
temporary program-data folder) or in the console (its output to a file). A
client subscribes at trace level and counts frames. Then the windows follow:
no flood, a flood of questions asking for multicast answers, a flood of
unicast-response (QU) questions, and a QU flood whose every question comes
from another source port (--ports per process), each sent by mdns_flood.py;
on request (--phases) also paced-ports, no flood but --paced-ports ports that
each ask a QU question every --interval seconds, and multicast-packed and
unicast-packed, floods from one port per process whose datagrams each hold
--packed questions (names compressed). A phase may be named more than once,
so that floods of two kinds alternate; the script then ends with each
phase's median share of the mDNS thread and its range. For each window the script
prints the flood's rate (and for QU floods the unicast answers that reached
the flooding sockets and the ports that heard none), the log's growth (all
lines, and the advertiser's own), the CPU share of the process and of its
mDNS thread (utime + stime from /proc), the frames per second the client
received, how many of the mdns_query.py runs (multicast questions from port
5353, asked again every second, or once with --query-once; one halfway
through, or --queries of them one after the other from the window's first
second on) found the service, with --fresh-clients how many clients
as in docs/wire.md (a free port, a QU question asked again every second, at
most --fresh-timeout seconds) found it, one after the other beside the
mdns_query.py runs, and the load average.

    measure_mdns_flood.py --mode installed --seconds 10
    measure_mdns_flood.py --phases unicast,unicast-ports --seconds 20 --queries 10
    measure_mdns_flood.py --phases unicast-ports --ports 256 --queries 10 --fresh-clients 10
    measure_mdns_flood.py --phases paced-ports --seconds 40 --queries 4 --fresh-clients 10
    measure_mdns_flood.py --phases unicast,unicast-packed,unicast,unicast-packed --queries 4
"""

import argparse
import glob
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import zmq


PHASES = ("idle", "multicast", "unicast", "unicast-ports")
OTHER_PHASES = ("paced-ports", "multicast-packed", "unicast-packed")
QUERY_TIMEOUT = 3.0  # mdns_query.py's own default


def cpu_seconds(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_stat(pid, name):
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(task + "/comm") as f:
                if f.read().strip() == name:
                    return task + "/stat"
        except OSError:
            pass
    return None


def run_clients(command, count, timeout, start, end, results):
    """Runs `command` up to `count` times, one after the other, from `start`
    while a whole run fits before `end`; appends (seconds, found)."""
    time.sleep(max(0.0, start - time.monotonic()))
    while len(results) < count and time.monotonic() + timeout <= end:
        asked = time.monotonic()
        run = subprocess.run(command, capture_output=True, text=True)
        results.append((time.monotonic() - asked, run.returncode == 0 and "payload data=" in run.stdout))


def describe_clients(results, timeout):
    if not results:
        return ""
    found = [seconds for seconds, ok in results if ok]
    order = "".join("+" if ok else "-" for _, ok in results)
    text = (f"a client as in docs/wire.md found the service {len(found)}/{len(results)} times within {timeout:g} s "
            f"(in turn: {order})")
    if found:
        text += f", in {sum(found) / len(found):.2f} s on average, {max(found):.2f} s at most"
    return text + "; "


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default="build/bin", help="the build's bin folder")
    parser.add_argument("--mode", choices=["installed", "console"], default="installed",
                        help="run the service installed (log file) or in the console (output to a file)")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each window")
    parser.add_argument("--processes", type=int, default=2, help="flooding processes")
    parser.add_argument("--ports", type=int, default=256,
                        help="source ports each flooding process cycles in the unicast-ports window")
    parser.add_argument("--queries", type=int, default=1,
                        help="mdns_query.py runs per window; more than one start after the window's first second")
    parser.add_argument("--phases", default=",".join(PHASES),
                        help=f"windows to run, comma-separated, from {','.join(PHASES + OTHER_PHASES)}")
    parser.add_argument("--packed", type=int, default=300,
                        help="questions in each datagram of the packed windows")
    parser.add_argument("--paced-ports", type=int, default=40, help="ports of the paced-ports window")
    parser.add_argument("--interval", type=float, default=0.9,
                        help="seconds between the questions of each port in the paced-ports window")
    parser.add_argument("--query-once", action="store_true",
                        help="the mdns_query.py runs ask once (--ask-every 0) instead of every second")
    parser.add_argument("--fresh-clients", type=int, default=0,
                        help="clients as in docs/wire.md per window, one after the other from its first second")
    parser.add_argument("--fresh-timeout", type=float, default=3.0,
                        help="seconds a client as in docs/wire.md asks before it gives up")
    args = parser.parse_args()
    phases = [phase for phase in args.phases.split(",") if phase]
    if not phases or any(phase not in PHASES + OTHER_PHASES for phase in phases):
        parser.error(f"--phases takes {','.join(PHASES + OTHER_PHASES)}")
    if os.environ.get("TARSIN_NETNS") != "1" and "TARSIN_NETNS_SKIP" not in os.environ:
        here = os.path.dirname(os.path.abspath(__file__))
        os.execvp("bash", ["bash", os.path.join(here, "netns-run.sh"), sys.executable, os.path.abspath(__file__),
                           *sys.argv[1:]])
    bin_dir = os.path.abspath(args.bin)
    sys.path.insert(0, bin_dir)
    import mdns_query
    import tht_client
    import service_pb2 as pb

    server = os.path.join(bin_dir, "tarsinHeadTrackingServiceServer")
    tmp = tempfile.mkdtemp(prefix="mdns-flood-")
    env = dict(os.environ, THT_PROGRAMDATA=os.path.join(tmp, "pd"), THT_SERVICE_STATE_DIR=os.path.join(tmp, "svc"),
               THT_REALSENSE_DRIVER="playback:" + os.path.join(bin_dir, "assets/demo/photo_sequence/frames"))
    console = None
    if args.mode == "installed":
        subprocess.run([server, "install"], env=env, check=True, capture_output=True)
        subprocess.run([server, "start"], env=env, check=True, capture_output=True)
        status = glob.glob(os.path.join(tmp, "svc", "*", "status"))[0]
        pid = int(dict(line.split("=", 1) for line in open(status).read().split() if "=" in line)["pid"])
        time.sleep(1)
        log = sorted(glob.glob(os.path.join(tmp, "pd", "Tarsin", "headTrackingService", "*.txt")))[-1]
    else:
        log = os.path.join(tmp, "console.txt")
        console = subprocess.Popen([server, "runWoCtrl"], env=env, stdout=open(log, "w"), stderr=subprocess.STDOUT)
        pid = console.pid
    client = receiver = None
    stop = threading.Event()
    shares = {}  # the mDNS thread's share of a core in each window, by phase
    try:
        print(f"service {args.mode}, pid {pid}", flush=True)

        records = []
        deadline = time.monotonic() + 20
        while not records and time.monotonic() < deadline:
            records = mdns_query.discover(1.0)
        payload = next(p for p in map(mdns_query.payload_of, records) if p)
        client = tht_client.Client(payload["controlSocketAddress"], payload["dataSocketAddress"], 5000)
        sub = client.subscribe()
        client.hello(1, 0)
        client.control(tht_client.LOG_LEVEL, pb.LogLevel(level=1).SerializeToString())  # trace
        frames = [0]

        def receive():
            while not stop.is_set():
                try:
                    parts = sub.recv_multipart()
                except zmq.Again:
                    continue
                if len(parts) == 2 and parts[0] == b"\0\0\0\0":
                    frames[0] += 1

        receiver = threading.Thread(target=receive)
        receiver.start()
        time.sleep(3)  # tracking up, frames flowing

        mdns = thread_stat(pid, "tht-mdns")
        for phase in phases:
            time.sleep(6)  # the previous phase's lines flushed (every 5 s)
            size0, cpu0, mcpu0, frames0, t0 = (os.path.getsize(log), cpu_seconds(f"/proc/{pid}/stat"),
                                               cpu_seconds(mdns), frames[0], time.monotonic())
            flood = None
            if phase != "idle":
                command = [sys.executable, os.path.join(bin_dir, "mdns_flood.py"), "--seconds", str(args.seconds),
                           "--processes", str(args.processes)]
                if phase.startswith("unicast"):
                    command.append("--unicast")
                if phase == "unicast-ports":
                    command += ["--ports", str(args.ports)]
                if phase.endswith("-packed"):
                    command += ["--questions", str(args.packed)]
                if phase == "paced-ports":
                    command = [sys.executable, os.path.join(bin_dir, "mdns_flood.py"), "--seconds", str(args.seconds),
                               "--processes", "1", "--unicast", "--ports", str(args.paced_ports),
                               "--interval", str(args.interval)]
                flood = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
            # Each query runs while the flood lasts: one still waiting at its
            # end would ask a quiet group.
            fresh = []
            fresh_runner = None
            if args.fresh_clients > 0:
                fresh_command = [sys.executable, os.path.join(bin_dir, "mdns_query.py"), "--unicast",
                                 "--from-port", "0", "--ask-every", "1", "--timeout", str(args.fresh_timeout)]
                fresh_runner = threading.Thread(target=run_clients, args=(
                    fresh_command, args.fresh_clients, args.fresh_timeout, t0 + 1.0, t0 + args.seconds, fresh))
                fresh_runner.start()
            time.sleep(args.seconds / 2 if args.queries <= 1 else 1.0)
            times, found = [], 0
            while len(times) < max(1, args.queries):
                if times and time.monotonic() + QUERY_TIMEOUT > t0 + args.seconds:
                    break
                asked = time.monotonic()
                query = subprocess.run([sys.executable, os.path.join(bin_dir, "mdns_query.py"), "--timeout",
                                        str(QUERY_TIMEOUT)] + (["--ask-every", "0"] if args.query_once else []),
                                       capture_output=True, text=True)
                times.append(time.monotonic() - asked)
                found += query.returncode == 0 and "payload data=" in query.stdout
            if fresh_runner:
                fresh_runner.join()
            rest = t0 + args.seconds - time.monotonic()
            if rest > 0:
                time.sleep(rest)
            flood_text = flood.communicate()[0].strip() if flood else "no flood"
            t1 = time.monotonic()
            cpu1, mcpu1, frames1 = cpu_seconds(f"/proc/{pid}/stat"), cpu_seconds(mdns), frames[0]
            time.sleep(6)  # let the logger flush what the window wrote
            size1 = os.path.getsize(log)
            window = t1 - t0
            with open(log, "rb") as f:
                f.seek(size0)
                segment = f.read(size1 - size0)
            mdns_bytes = sum(len(line) + 1 for line in segment.split(b"\n") if b"[mdns" in line)
            load = " ".join(f"{value:.1f}" for value in os.getloadavg())
            shares.setdefault(phase, []).append(100 * (mcpu1 - mcpu0) / window)
            print(f"{phase}: {flood_text}; log +{(size1 - size0) / 1024:.1f} KiB ({mdns_bytes / 1024:.1f} KiB mDNS lines); "
                  f"process CPU "
                  f"{100 * (cpu1 - cpu0) / window:.0f} % of a core, mDNS thread {100 * (mcpu1 - mcpu0) / window:.1f} %; "
                  f"client {(frames1 - frames0) / window:.1f} frames/s; mdns_query.py "
                  f"{'asking once ' if args.query_once else ''}found the service "
                  f"{found}/{len(times)} times, in {sum(times) / len(times):.2f} s on average, {max(times):.2f} s "
                  f"at most (process start included); {describe_clients(fresh, args.fresh_timeout)}"
                  f"load average {load}", flush=True)

        for phase, values in shares.items():
            if len(values) > 1:
                print(f"{phase}: mDNS thread {statistics.median(values):.1f} % of a core, the median of "
                      f"{len(values)} windows ({min(values):.1f} to {max(values):.1f} %)", flush=True)

    finally:
        stop.set()
        if receiver:
            receiver.join()
        if client:
            client.close()
        if console:
            console.send_signal(signal.SIGINT)
            console.wait(30)
        else:
            subprocess.run([server, "stop"], env=env, capture_output=True)
            subprocess.run([server, "deinstall"], env=env, capture_output=True)
        print(f"log file {os.path.getsize(log) / 1024:.0f} KiB in all", flush=True)
        shutil.rmtree(tmp, ignore_errors=True)
    return 0

if __name__ == "__main__":
    sys.exit(main())
