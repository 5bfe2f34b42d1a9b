#!/usr/bin/env python3
"""Holds many slow connections open against a local server, as a hostile client would.

Each connection sends a request line and then one more header line every --interval seconds without
ever finishing its headers; a connection the server closes is opened again at once, so the number
open stays near --connections for --duration seconds. The connections come from --sources loopback
addresses (127.0.0.2, 127.0.0.3, ...), so a per-address cap can be kept while the total is high.
Prints a line per second: open connections, connections the server ended so far.
"""
import argparse
import resource
import socket
import sys
import time


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--connections", type=int, default=2000)
    ap.add_argument("--sources", type=int, default=8)
    ap.add_argument("--interval", type=float, default=5.0)
    ap.add_argument("--duration", type=float, default=30.0)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.connections + 256)), hard))

    def open_one(i: int):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((f"127.0.0.{2 + i % args.sources}", 0))
            s.connect(("127.0.0.1", args.port))
            s.setblocking(False)
            s.send(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            return s
        except OSError:
            s.close()
            return None

    conns = [open_one(i) for i in range(args.connections)]
    ended = 0
    line = 0
    end = time.monotonic() + args.duration
    next_send = time.monotonic() + args.interval
    next_report = time.monotonic() + 1
    while time.monotonic() < end:
        now = time.monotonic()
        sending = now >= next_send
        if sending:
            next_send = now + args.interval
            line += 1
        for i, s in enumerate(conns):
            alive = s is not None
            if alive:
                try:
                    s.recv(4096, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                    alive = False  # answered (408/429) or closed: the server is done with it
                except BlockingIOError:
                    pass
                except OSError:
                    alive = False
            if alive and sending:
                try:
                    s.send(f"X-Slow-{line}: 1\r\n".encode())
                except OSError:
                    alive = False
            if not alive:
                if s is not None:
                    s.close()
                    ended += 1
                conns[i] = open_one(i)
        if now >= next_report:
            next_report = now + 1
            print(f"open {sum(1 for s in conns if s is not None)} ended {ended}", flush=True)
        time.sleep(0.05)
    for s in conns:
        if s is not None:
            s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
