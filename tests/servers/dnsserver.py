#!/usr/bin/python3
"""Small DNS responder over UDP for tests (dnslib).

Listens on one or more loopback addresses (--listen, default 127.0.0.2),
all on the same port: the first address takes an ephemeral port, the others
the same one. The port is written to --port-file atomically.

The answers come from a JSON zone file (--zone): a list of rules
  {"server": "127.0.0.3",            optional: only queries to this address
   "name": "example.org", "type": "MX" | "NS",
   "answer":    [["MX", 10, "mx.example.org"], ["NS", "ns.example.org"], ["CNAME", "x"]],
   "authority": [["NS", "127.0.0.4"]],
   "damage": "wrong-id" | "not-response" | "error-code" | "short-record" | "pointer-loop"
             | "wrong-id-first" | "wrong-id-flood" | "no-reply"}
A query that no rule matches gets an empty answer with response code 3
(name error). Damages spoil the reply: another identifier, the response
bit cleared, response code 2 with the answers kept, the last record cut
short (the counts unchanged), or an MX target whose compression pointer
leads back into the same name for ever. Hostile peers: "wrong-id-first"
sends the reply with another identifier, then the right one 0.3 s later;
"wrong-id-flood" sends replies with other identifiers every 0.1 s for 30 s
and never the right one; "no-reply" answers nothing.

Every query is logged to --log as "ADDRESS TYPE NAME".
Also --stop-file FILE, --max-lifetime S, --parent-pid PID (serverlife.py).
"""

import argparse
import json
import select
import socket
import struct
import sys
import time

from dnslib import CNAME, DNSRecord, MX, NS, QTYPE, RR, RCODE

from serverlife import Lifetime, add_lifetime_args, publish_port


def make_rr(name, item):
    kind = item[0]
    if kind == "MX":
        return RR(name, QTYPE.MX, rdata=MX(item[2], item[1]), ttl=60)
    if kind == "NS":
        return RR(name, QTYPE.NS, rdata=NS(item[1]), ttl=60)
    if kind == "CNAME":
        return RR(name, QTYPE.CNAME, rdata=CNAME(item[1]), ttl=60)
    raise ValueError(kind)


def pointer_loop_reply(request):
    """A reply whose MX target is a label followed by a pointer back to it."""
    question = request.pack()[12:]
    header = struct.pack(">HHHHHH", request.header.id, 0x8180, 1, 1, 0, 0)
    target_offset = 12 + len(question) + 2 + 10 + 2
    rdata = struct.pack(">H", 10) + b"\x04loop" + struct.pack(">H", 0xC000 | target_offset)
    answer = struct.pack(">HHHIH", 0xC00C, 15, 1, 60, len(rdata)) + rdata
    return header + question + answer


def answer(request, rules, address):
    qname = str(request.q.qname).rstrip(".").lower()
    qtype = QTYPE[request.q.qtype]
    for rule in rules:
        if rule.get("server") not in (None, address):
            continue
        if rule["name"].lower() != qname or rule["type"] != qtype:
            continue
        damage = rule.get("damage")
        if damage == "pointer-loop":
            return [(0, pointer_loop_reply(request))]
        if damage == "no-reply":
            return []
        reply = request.reply()
        for item in rule.get("answer", []):
            reply.add_answer(make_rr(request.q.qname, item))
        for item in rule.get("authority", []):
            reply.add_auth(make_rr(request.q.qname, item))
        if damage == "error-code":
            reply.header.rcode = RCODE.SERVFAIL
        data = bytearray(reply.pack())
        if damage in ("wrong-id-first", "wrong-id-flood"):
            forged = bytearray(data)
            forged[0] ^= 0x5A
            if damage == "wrong-id-first":
                return [(0, bytes(forged)), (0.3, bytes(data))]
            return [(0.1 * k, bytes(forged)) for k in range(300)]
        if damage == "wrong-id":
            data[0] ^= 0x5A
        elif damage == "not-response":
            data[2] &= 0x7F
        elif damage == "short-record":
            data = data[:-3]
        return [(0, bytes(data))]
    reply = request.reply()
    reply.header.rcode = RCODE.NXDOMAIN
    return [(0, reply.pack())]


def bind_all(addresses):
    for _ in range(20):
        socks = []
        try:
            port = 0
            for address in addresses:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind((address, port))
                port = s.getsockname()[1]
            return socks, port
        except OSError:
            for s in socks:
                s.close()
    raise RuntimeError("no common port for " + ", ".join(addresses))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", action="append")
    parser.add_argument("--zone", required=True)
    add_lifetime_args(parser)
    opts = parser.parse_args()
    with open(opts.zone) as f:
        rules = json.load(f)
    socks, port = bind_all(opts.listen or ["127.0.0.2"])
    publish_port(opts, port)
    lifetime = Lifetime(opts)
    pending = []  # (due time, socket, datagram, peer)
    while not lifetime.over():
        now = time.time()
        for item in [p for p in pending if p[0] <= now]:
            pending.remove(item)
            item[1].sendto(item[2], item[3])
        ready, _, _ = select.select(socks, [], [], 0.05)
        for s in ready:
            data, peer = s.recvfrom(4096)
            address = s.getsockname()[0]
            try:
                request = DNSRecord.parse(data)
            except Exception:
                continue
            if opts.log:
                with open(opts.log, "a") as f:
                    f.write("%s %s %s\n" % (address, QTYPE[request.q.qtype], str(request.q.qname).rstrip(".")))
            for delay, datagram in answer(request, rules, address):
                pending.append((time.time() + delay, s, datagram, peer))
    return 0


if __name__ == "__main__":
    sys.exit(main())
