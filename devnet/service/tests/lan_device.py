#!/usr/bin/env python3
"""A recorder on the LAN as the search sees it, for tests: a UDP socket that reports every datagram
it receives and sends the answers it is told to, their Rxv text frames built here from the layout
("$$dc", four length digits, ',' and the fields joined by ',', then '#').

Usage: lan_device.py ADDRESS PORT (PORT 0: one the system picks).
Standard output, one JSON object a line: {"port": N} once bound, then for every datagram
{"recv": text, "len": n, "from": address, "sport": port, "to": destination address}.
Standard input, one JSON object a line:
  {"auto": {"720": [answer, ...], ...}}  answers sent to the sender of each later frame of that command
  {"send": [answer, ...]}                answers sent now to the sender of the last datagram
Each order is acknowledged by {"done": 1} once carried out.
An answer is a list of field texts or {"raw": text}. The device ends with its input.
"""
import json
import selectors
import socket
import struct
import sys

IP_PKTINFO = 8  # Linux; the destination address of each datagram


def frame(answer):
    if isinstance(answer, dict):
        return answer["raw"].encode("latin-1")
    body = "," + ",".join(answer)
    return ("$$dc%04d%s#" % (len(body), body)).encode("latin-1")


def command_of(text):
    fields = text.split(",")
    return fields[2][1:] if len(fields) > 2 else ""


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    sock.bind((sys.argv[1], int(sys.argv[2])))
    print(json.dumps({"port": sock.getsockname()[1]}), flush=True)
    auto = {}
    last = None
    selector = selectors.DefaultSelector()
    selector.register(sock, selectors.EVENT_READ)
    selector.register(sys.stdin, selectors.EVENT_READ)
    while True:
        for key, _ in selector.select():
            if key.fileobj is sys.stdin:
                line = sys.stdin.readline()
                if not line:
                    return
                order = json.loads(line)
                auto.update(order.get("auto", {}))
                for answer in order.get("send", []):
                    sock.sendto(frame(answer), last)
                print(json.dumps({"done": 1}), flush=True)
                continue
            data, ancillary, _, sender = sock.recvmsg(65536, socket.CMSG_SPACE(12))
            to = ""
            for level, kind, value in ancillary:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    to = socket.inet_ntoa(struct.unpack("I4s4s", value)[2])
            last = sender
            text = data.decode("latin-1")
            print(json.dumps({"recv": text, "len": len(data), "from": sender[0], "sport": sender[1], "to": to}),
                  flush=True)
            for answer in auto.get(command_of(text), []):
                sock.sendto(frame(answer), sender)


if __name__ == "__main__":
    main()
