#!/usr/bin/env python3
"""A DNS server for tests: answers every A question with one address.

usage: dns_answer.py LISTEN_IP PORT ANSWER_IP

AAAA and other questions get an answer without records. Prints "ready" once
it listens and one line per question ("A name").
"""
import socket
import struct
import sys


def question(msg):
    """The question's name, type and the offset past it."""
    labels, at = [], 12
    while msg[at] != 0:
        n = msg[at]
        labels.append(msg[at + 1:at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    qtype = struct.unpack("!H", msg[at + 1:at + 3])[0]
    return ".".join(labels), qtype, at + 5


def main():
    listen, port, answer = sys.argv[1], int(sys.argv[2]), socket.inet_aton(sys.argv[3])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((listen, port))
    print("ready", flush=True)
    while True:
        msg, peer = s.recvfrom(4096)
        if len(msg) < 17:
            continue
        name, qtype, end = question(msg)
        print(("A " if qtype == 1 else "type%d " % qtype) + name, flush=True)
        records = 1 if qtype == 1 else 0
        head = msg[:2] + struct.pack("!HHHHH", 0x8180, 1, records, 0, 0)
        out = head + msg[12:end]
        if records:
            out += struct.pack("!HHHLH", 0xC00C, 1, 1, 60, 4) + answer
        s.sendto(out, peer)


if __name__ == "__main__":
    main()
