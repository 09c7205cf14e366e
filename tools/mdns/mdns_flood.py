#!/usr/bin/python3
"""Floods the mDNS group on the loopback interface with questions for the
head-tracking service, as a hostile local process could, to measure what a
flood costs the advertiser. Run it only inside a private network namespace
(scripts/netns-run.sh); it sends through loopback only.

Standard library only:

    mdns_flood.py --seconds 10              # questions asking for multicast answers
    mdns_flood.py --seconds 10 --unicast    # questions with the unicast-response bit
    mdns_flood.py --seconds 10 --unicast --ports 256   # each from the next of 256 ports

With --ports N every process sends from N sockets in turn, one question from
each, so that every question comes from another source port than the one
before. For unicast questions it also counts the answers that reached the
flooding sockets: those read once the flood is over plus those their full
queues dropped (from /proc/net/udp).
"""

import argparse
import multiprocessing
import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mdns_query  # noqa: E402

SENDS_PER_CHECK = 1000  # questions between looks at the clock


def open_flood_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.bind(("127.0.0.1", 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    return sock


def dropped_by(ports):
    """Datagrams that full receive queues dropped, summed over the sockets on
    127.0.0.1 with these ports (the last column of /proc/net/udp)."""
    wanted = {f"0100007F:{port:04X}" for port in ports}
    drops = 0
    try:
        with open("/proc/net/udp") as table:
            next(table)
            for line in table:
                fields = line.split()
                if len(fields) > 12 and fields[1] in wanted:
                    drops += int(fields[-1])
    except OSError:
        pass
    return drops


def count_answers(socks):
    received = 0
    for sock in socks:
        while True:
            try:
                sock.recv(4096, socket.MSG_DONTWAIT)
            except OSError:
                break
            received += 1
    return received + dropped_by(sock.getsockname()[1] for sock in socks)


def flood(seconds, unicast, ports, sent, answers):
    socks = [open_flood_socket() for _ in range(ports)]
    # One pass sends from each socket in turn, about SENDS_PER_CHECK in all.
    rounds = socks * max(1, SENDS_PER_CHECK // len(socks))
    question = mdns_query.build_query(mdns_query.SERVICE_TYPE, unicast)
    group = (mdns_query.GROUP, mdns_query.PORT)
    count = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for sock in rounds:
            try:
                sock.sendto(question, group)
            except OSError:
                pass  # a full send buffer: the flood goes on
        count += len(rounds)
    heard = count_answers(socks) if unicast else 0
    for sock in socks:
        sock.close()
    with sent.get_lock():
        sent.value += count
    with answers.get_lock():
        answers.value += heard


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to flood")
    parser.add_argument("--unicast", action="store_true", help="set the unicast-response bit (QU)")
    parser.add_argument("--processes", type=int, default=2, help="sending processes")
    parser.add_argument("--ports", type=int, default=1, help="source ports each process cycles through")
    args = parser.parse_args()
    ports = max(1, args.ports)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < ports + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, ports + 64) if hard != resource.RLIM_INFINITY
                                                    else ports + 64, hard))

    sent = multiprocessing.Value("q", 0)
    answers = multiprocessing.Value("q", 0)
    workers = [multiprocessing.Process(target=flood, args=(args.seconds, args.unicast, ports, sent, answers))
               for _ in range(max(1, args.processes))]
    start = time.monotonic()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    elapsed = time.monotonic() - start
    kind = "unicast (QU)" if args.unicast else "multicast"
    processes = f"{len(workers)} process" + ("es" if len(workers) > 1 else "")
    text = (f"sent {sent.value} {kind} questions from {processes} x {ports} ports in {elapsed:.1f} s "
            f"({sent.value / elapsed:.0f} per second)")
    if args.unicast:
        text += f", {answers.value} unicast answers to them ({answers.value / elapsed:.0f} per second)"
    print(text, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
