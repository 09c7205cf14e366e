#!/usr/bin/python3
"""Floods the mDNS group on the loopback interface with questions for the
head-tracking service, as a hostile local process could, to measure what a
flood costs the advertiser. Run it only inside a private network namespace
(scripts/netns-run.sh); it sends through loopback only.

Standard library only:

    mdns_flood.py --seconds 10              # questions asking for multicast answers
    mdns_flood.py --seconds 10 --unicast    # questions with the unicast-response bit
    mdns_flood.py --seconds 10 --unicast --ports 256   # each from the next of 256 ports
    mdns_flood.py --seconds 30 --unicast --ports 40 --processes 1 --interval 0.9
                                            # 40 ports, each asking every 0.9 s
    mdns_flood.py --seconds 10 --unicast --questions 300
                                            # datagrams of 300 questions each

With --questions N every datagram asks the same question N times, the name
in full once and then as a 2-byte pointer to it, as a flood packs them: up
to 334 fit in the 2,048 bytes the advertiser reads of a datagram.

With --ports N every process sends from N sockets in turn, one question from
each, so that every question comes from another source port than the one
before. For unicast questions it also counts the answers that reached the
flooding sockets: those read once the flood is over plus those their full
queues dropped (from /proc/net/udp), and the ports that heard none.

With --interval S nothing floods: each socket asks once every S seconds, the
sockets spread over the interval, and reads its answers as they come, so the
longest any port went without an answer is known too.
"""

import argparse
import multiprocessing
import os
import resource
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mdns_query  # noqa: E402

SENDS_PER_CHECK = 1000  # datagrams between looks at the clock
DATAGRAM_BYTES = 2048  # what the advertiser reads of a datagram


def open_flood_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.bind(("127.0.0.1", 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    return sock


def build_packed_query(count, unicast):
    """A query asking for the service type `count` times."""
    question = mdns_query.build_query(mdns_query.SERVICE_TYPE, unicast)
    header = struct.pack(">6H", 0, 0, count, 0, 0, 0)
    pointer = struct.pack(">H", 0xC000 | 12)  # to the first question's name
    return header + question[12:] + (pointer + question[-4:]) * (count - 1)


def drops_by_port(ports):
    """Datagrams that full receive queues dropped, for each of the sockets on
    127.0.0.1 with these ports (the last column of /proc/net/udp)."""
    wanted = {f"0100007F:{port:04X}": port for port in ports}
    drops = dict.fromkeys(ports, 0)
    try:
        with open("/proc/net/udp") as table:
            next(table)
            for line in table:
                fields = line.split()
                if len(fields) > 12 and fields[1] in wanted:
                    drops[wanted[fields[1]]] += int(fields[-1])
    except OSError:
        pass
    return drops


def read_answers(sock):
    received = 0
    while True:
        try:
            sock.recv(4096, socket.MSG_DONTWAIT)
        except OSError:
            return received
        received += 1


def count_answers(socks):
    """Answers that reached each socket, read now or dropped by its full queue."""
    drops = drops_by_port([sock.getsockname()[1] for sock in socks])
    return [read_answers(sock) + drops[sock.getsockname()[1]] for sock in socks]


def ask_paced(socks, question, group, seconds, interval):
    """Each socket asks every `interval` s; returns questions sent, answers per
    socket and the longest any socket went without an answer."""
    start = time.monotonic()
    end = start + seconds
    due = [start + interval * i / len(socks) for i in range(len(socks))]
    heard = [0] * len(socks)
    last = list(due)  # a socket's silence starts with its first question
    longest = 0.0
    count = 0
    while True:
        now = time.monotonic()
        if now >= end:
            break
        for i, sock in enumerate(socks):
            if due[i] <= now:
                try:
                    sock.sendto(question, group)
                    count += 1
                except OSError:
                    pass
                due[i] += interval
        ready, _, _ = select.select(socks, [], [], max(0.0, min(min(due), end) - time.monotonic()))
        now = time.monotonic()
        for sock in ready:
            i = socks.index(sock)
            got = read_answers(sock)
            if got:
                longest = max(longest, now - last[i])
                last[i] = now
                heard[i] += got
    longest = max([longest] + [end - t for t in last])
    return count, heard, longest


def flood(seconds, unicast, questions, ports, interval, sent, answers, silent, longest):
    socks = [open_flood_socket() for _ in range(ports)]
    # One pass sends from each socket in turn, about SENDS_PER_CHECK in all.
    rounds = socks * max(1, SENDS_PER_CHECK // len(socks))
    question = build_packed_query(questions, unicast)
    group = (mdns_query.GROUP, mdns_query.PORT)
    count = 0
    longest_silence = 0.0
    if interval:
        count, heard, longest_silence = ask_paced(socks, question, group, seconds, interval)
        heard = [n + more for n, more in zip(heard, count_answers(socks))]
    else:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for sock in rounds:
                try:
                    sock.sendto(question, group)
                except OSError:
                    pass  # a full send buffer: the flood goes on
            count += len(rounds)
        heard = count_answers(socks)
    for sock in socks:
        sock.close()
    with sent.get_lock():
        sent.value += count
    with answers.get_lock():
        answers.value += sum(heard)
    with silent.get_lock():
        silent.value += sum(1 for n in heard if n == 0)
    with longest.get_lock():
        longest.value = max(longest.value, longest_silence)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to flood")
    parser.add_argument("--unicast", action="store_true", help="set the unicast-response bit (QU)")
    parser.add_argument("--processes", type=int, default=2, help="sending processes")
    parser.add_argument("--ports", type=int, default=1, help="source ports each process cycles through")
    parser.add_argument("--questions", type=int, default=1, metavar="N",
                        help="questions in each datagram (default 1)")
    parser.add_argument("--interval", type=float, default=0.0, metavar="SECONDS",
                        help="no flood: each port asks once every SECONDS")
    args = parser.parse_args()
    # Checked before anything is built: the datagram's question count has 16 bits.
    most = (DATAGRAM_BYTES - len(build_packed_query(1, args.unicast))) // 6 + 1
    if not 1 <= args.questions <= most:
        parser.error(f"--questions takes 1 to {most}")
    for name in ("processes", "ports"):
        if getattr(args, name) < 1:
            parser.error(f"--{name} takes 1 or more")
    ports = args.ports
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < ports + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, ports + 64) if hard != resource.RLIM_INFINITY
                                                    else ports + 64, hard))

    sent = multiprocessing.Value("q", 0)
    answers = multiprocessing.Value("q", 0)
    silent = multiprocessing.Value("q", 0)
    longest = multiprocessing.Value("d", 0.0)
    workers = [multiprocessing.Process(target=flood, args=(args.seconds, args.unicast, args.questions, ports,
                                                           args.interval, sent, answers, silent, longest))
               for _ in range(args.processes)]
    start = time.monotonic()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    elapsed = time.monotonic() - start
    kind = "unicast (QU)" if args.unicast else "multicast"
    processes = f"{len(workers)} process" + ("es" if len(workers) > 1 else "")
    paced = f", each port every {args.interval:g} s" if args.interval else ""
    if args.questions == 1:
        what = f"{sent.value} {kind} questions"
    else:
        what = f"{sent.value} datagrams of {args.questions} {kind} questions ({sent.value * args.questions} questions)"
    text = (f"sent {what} from {processes} x {ports} ports{paced} in {elapsed:.1f} s "
            f"({sent.value / elapsed:.0f} {'' if args.questions == 1 else 'datagrams '}per second)")
    if args.unicast:
        text += (f", {answers.value} unicast answers to them ({answers.value / elapsed:.0f} per second), "
                 f"{silent.value} of {len(workers) * ports} ports heard none")
        if args.interval:
            text += f", the longest a port went without one {longest.value:.2f} s"
    print(text, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
