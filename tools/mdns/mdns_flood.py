#!/usr/bin/python3
"""Floods the mDNS group on the loopback interface with questions for the
head-tracking service, as a hostile local process could, to measure what a
flood costs the advertiser. Run it only inside a private network namespace
(scripts/netns-run.sh); it sends through loopback only.

Standard library only:

    mdns_flood.py --seconds 10              # questions asking for multicast answers
    mdns_flood.py --seconds 10 --unicast    # questions with the unicast-response bit
"""

import argparse
import multiprocessing
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mdns_query  # noqa: E402


def flood(seconds, unicast, sent):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.bind(("127.0.0.1", 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    question = mdns_query.build_query(mdns_query.SERVICE_TYPE, unicast)
    group = (mdns_query.GROUP, mdns_query.PORT)
    count = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for _ in range(1000):
            try:
                sock.sendto(question, group)
            except OSError:
                pass  # a full send buffer: the flood goes on
        count += 1000
    with sent.get_lock():
        sent.value += count


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to flood")
    parser.add_argument("--unicast", action="store_true", help="set the unicast-response bit (QU)")
    parser.add_argument("--processes", type=int, default=2, help="sending processes")
    args = parser.parse_args()

    sent = multiprocessing.Value("q", 0)
    workers = [multiprocessing.Process(target=flood, args=(args.seconds, args.unicast, sent))
               for _ in range(max(1, args.processes))]
    start = time.monotonic()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    elapsed = time.monotonic() - start
    kind = "unicast (QU)" if args.unicast else "multicast"
    print(f"sent {sent.value} {kind} questions in {elapsed:.1f} s ({sent.value / elapsed:.0f} per second)",
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
