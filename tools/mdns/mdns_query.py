#!/usr/bin/python3
"""Asks for the head-tracking service over multicast DNS on the loopback
interface and prints what answers: the PTR record, the TXT record with its
payload decoded (the data and control socket addresses), and goodbyes.

Standard library only. The system's mDNS daemon ignores loopback, so this
sends its own question, and asks again every second until an answer comes
(a flood of questions may bury one):

    mdns_query.py                     # ask from port 5353, print the answers
    mdns_query.py --ask-every 0       # ask once only
    mdns_query.py --wait-goodbye 30   # then wait for the records' withdrawal
    mdns_query.py --unicast --from-port 0 --timeout 10
                                      # as the client of docs/wire.md: a free
                                      # port, a unicast answer
"""

import argparse
import ctypes
import select
import socket
import struct
import sys
import time

GROUP = "224.0.0.251"
PORT = 5353
SERVICE_TYPE = "tarsinHeadTracking._tcp.local."
TYPE_PTR, TYPE_TXT = 12, 16
IP_MULTICAST_ALL = 49  # Linux; not in every Python's socket module
SO_ATTACH_FILTER = 26  # Linux

# Socket filter (classic BPF) that keeps DNS responses only: on a UDP socket
# the program sees the datagram from its UDP header, so the DNS flags' first
# byte is at 8 + 2. Queries, ours and everybody else's, never reach the queue.
RESPONSES_ONLY = (
    (0x30, 0, 0, 10),          # ldb [10]
    (0x45, 0, 1, 0x80),        # jset #0x80 (QR): next, else skip one
    (0x06, 0, 0, 0xFFFFFFFF),  # ret whole datagram
    (0x06, 0, 0, 0),           # ret drop
)


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        data = label.encode()
        out += bytes([len(data)]) + data
    return out + b"\0"


def build_query(name, unicast, query_id=0):
    header = struct.pack(">6H", query_id, 0, 1, 0, 0, 0)
    return header + encode_name(name) + struct.pack(">HH", TYPE_PTR, 0x8001 if unicast else 1)


def read_name(message, offset):
    """Dotted name at offset and the offset after it (pointers bounded)."""
    labels, end, hops = [], None, 0
    while True:
        if offset >= len(message):
            raise ValueError("name runs past the message")
        length = message[offset]
        if length & 0xC0 == 0xC0:
            if offset + 1 >= len(message) or hops > 64:
                raise ValueError("bad compression pointer")
            if end is None:
                end = offset + 2
            offset = ((length & 0x3F) << 8) | message[offset + 1]
            hops += 1
            continue
        if length == 0:
            return ".".join(labels) + ".", end if end is not None else offset + 1
        labels.append(message[offset + 1:offset + 1 + length].decode(errors="replace"))
        offset += 1 + length


def parse_response(message):
    """Records of a DNS response as dicts; [] for anything else."""
    if len(message) < 12:
        return []
    _, flags, qd, an, ns, ar = struct.unpack(">6H", message[:12])
    if not flags & 0x8000:
        return []
    offset, records = 12, []
    for _ in range(qd):
        _, offset = read_name(message, offset)
        offset += 4
    for section, count in (("answer", an), ("authority", ns), ("additional", ar)):
        for _ in range(count):
            name, offset = read_name(message, offset)
            rtype, rclass, ttl, rdlength = struct.unpack(">HHIH", message[offset:offset + 10])
            offset += 10
            rdata = message[offset:offset + rdlength]
            record = {"section": section, "name": name, "type": rtype, "class": rclass, "ttl": ttl}
            if rtype == TYPE_PTR:
                record["target"], _ = read_name(message, offset)
            elif rtype == TYPE_TXT:
                record["strings"] = txt_strings(rdata)
            offset += rdlength
            records.append(record)
    return records


def txt_strings(rdata):
    strings, i = [], 0
    while i < len(rdata):
        strings.append(rdata[i + 1:i + 1 + rdata[i]])
        i += 1 + rdata[i]
    return strings


def decode_varint(data, i):
    value, shift = 0, 0
    while True:
        byte = data[i]
        value |= (byte & 0x7F) << shift
        i += 1
        if not byte & 0x80:
            return value, i
        shift += 7


def decode_mdns_payload(data):
    """The two string fields of the MdnsPayload message."""
    fields, i = {}, 0
    names = {1: "dataSocketAddress", 2: "controlSocketAddress"}
    while i < len(data):
        key, i = decode_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 2:
            length, i = decode_varint(data, i)
            value = data[i:i + length]
            i += length
            if number in names:
                fields[names[number]] = value.decode()
        elif wire == 0:
            _, i = decode_varint(data, i)
        elif wire == 1:
            i += 8
        elif wire == 5:
            i += 4
        else:
            raise ValueError(f"wire type {wire}")
    return fields


def payload_of(record):
    for entry in record.get("strings", []):
        key, _, value = entry.partition(b"=")
        if key == b"payload":
            return decode_mdns_payload(value)
    return None


def keep_responses_only(sock):
    """A flood of queries on the group must not bury the answer we wait for."""
    program = b"".join(struct.pack("HBBI", *instruction) for instruction in RESPONSES_ONLY)
    code = ctypes.create_string_buffer(program, len(program))
    fprog = struct.pack("HL", len(RESPONSES_ONLY), ctypes.addressof(code))
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, fprog)
    except OSError:
        pass  # without the filter, receive() still skips what is no response


def open_socket(port=PORT):
    """A socket that asks from `port`: 5353 hears the group's answers too; any
    other port (0: a free one) hears only unicast answers to itself."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    keep_responses_only(sock)
    loopback = socket.inet_aton("127.0.0.1")
    if port == PORT:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        except OSError:
            pass
        sock.bind(("0.0.0.0", PORT))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + loopback)
    else:
        sock.bind(("0.0.0.0", port))
    # Never let a question leave through another interface.
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, loopback)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    return sock


def describe(record):
    kind = {TYPE_PTR: "PTR", TYPE_TXT: "TXT"}.get(record["type"], str(record["type"]))
    text = f"{kind} {record['name']}"
    if "target" in record:
        text += f" -> {record['target']}"
    text += f" class {record['class']:#06x} ttl {record['ttl']}"
    payload = payload_of(record)
    if payload is not None:
        text += f" payload data={payload.get('dataSocketAddress', '')} control={payload.get('controlSocketAddress', '')}"
    return text


def receive(sock, deadline):
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        ready, _, _ = select.select([sock], [], [], remaining)
        if not ready:
            return None
        message, sender = sock.recvfrom(4096)
        if not sender[0].startswith("127."):
            continue
        try:
            records = parse_response(message)
        except (ValueError, struct.error, IndexError):
            continue
        # The service type's PTR and the instance's TXT, nothing unrelated.
        records = [r for r in records if r["name"].endswith(SERVICE_TYPE)]
        if records:
            return records


def discover(timeout=3.0, unicast=False, sock=None, ask_every=1.0):
    """Asks, again every `ask_every` seconds (0 or None: once only), and
    returns the first answer's records ([] if none came within `timeout`)."""
    own = sock is None
    sock = sock or open_socket()
    try:
        question = build_query(SERVICE_TYPE, unicast)
        deadline = time.monotonic() + timeout
        while True:
            sock.sendto(question, (GROUP, PORT))
            again = min(deadline, time.monotonic() + ask_every) if ask_every else deadline
            while True:
                records = receive(sock, again)
                if records is None:
                    break
                if any(r["ttl"] > 0 for r in records):
                    return records
            if time.monotonic() >= deadline:
                return []
    finally:
        if own:
            sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--timeout", type=float, default=3.0, help="seconds to wait for an answer")
    parser.add_argument("--unicast", action="store_true", help="ask for a unicast answer (QU bit)")
    parser.add_argument("--from-port", type=int, default=PORT, metavar="PORT",
                        help="ask from this port (0: a free one, which hears unicast answers only; default 5353)")
    parser.add_argument("--ask-every", type=float, default=1.0, metavar="SECONDS",
                        help="ask again this often until an answer comes (default 1; 0: ask once)")
    parser.add_argument("--wait-goodbye", type=float, default=0.0, metavar="SECONDS",
                        help="after the answer, wait this long for the records to be withdrawn")
    args = parser.parse_args()

    sock = open_socket(args.from_port)
    records = discover(args.timeout, args.unicast, sock, args.ask_every)
    if not records:
        print(f"no answer for {SERVICE_TYPE} within {args.timeout} s", flush=True)
        return 1
    for record in records:
        print(describe(record), flush=True)
    if args.wait_goodbye <= 0:
        return 0
    deadline = time.monotonic() + args.wait_goodbye
    while True:
        records = receive(sock, deadline)
        if records is None:
            print(f"no goodbye within {args.wait_goodbye} s", flush=True)
            return 1
        if all(r["ttl"] == 0 for r in records):
            for record in records:
                print("goodbye " + describe(record), flush=True)
            return 0


if __name__ == "__main__":
    sys.exit(main())
