#!/usr/bin/env python3
"""Stand-in name registry.

Answers queries on TCP: a 12-byte request header (three big-endian u32:
0, 1, request code 2 = query) followed by one 156-byte record; the reply is
one 156-byte record whose code is 2 (found, with port and host), 3 (not
registered) or something else (invalid request). Written from the wire
description alone, not from the client's code.

    nrs_peer.py --port 0 --entry all,qmbnull,sim,4711[,host] [--split 100]

Prints "registry <port>" and then "ready" on stdout.
"""
import argparse
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peerlib import accept_forever, listener, run_until_stopped  # noqa: E402

HEADER = struct.Struct(">III")
RECORD = struct.Struct(">64s16s16s16sIII32s")  # 156 bytes
assert RECORD.size == 156

QUERY = 2
FOUND = 2
NOT_REGISTERED = 3
INVALID = 9


def cstr(raw):
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class Registry:
    """Registry on its own listening socket; entries map (owner, source,
    mode) to (port, host). Every query is kept in `queries`."""

    def __init__(self, port=0, entries=(), split=None, host="127.0.0.1"):
        self.entries = {}
        for owner, source, mode, srv_port, srv_host in entries:
            self.register(owner, source, mode, srv_port, srv_host)
        self.split = split
        self.queries = []
        self.lock = threading.Lock()
        self.sock = listener(host, port)
        self.port = self.sock.getsockname()[1]

    def register(self, owner, source, mode, port, host="localhost"):
        self.entries[(owner, source, mode)] = (int(port), host)

    def start(self):
        accept_forever(self.sock, self._serve)

    def _serve(self, conn):
        with conn:
            head = recv_exact(conn, HEADER.size)
            rec = recv_exact(conn, RECORD.size) if head else None
            if rec is None:
                return
            h = HEADER.unpack(head)
            _, owner, source, mode, _, _, code, _ = RECORD.unpack(rec)
            query = {
                "header": h,
                "owner": cstr(owner),
                "source": cstr(source),
                "mode": cstr(mode),
                "code": code,
                "owner_raw": owner,
                "source_raw": source,
                "mode_raw": mode,
                "record": rec,
            }
            with self.lock:
                self.queries.append(query)
            key = (query["owner"], query["source"], query["mode"])
            if h != (0, 1, QUERY) or code != QUERY:
                reply = RECORD.pack(b"", b"", b"", b"", 0, 0, INVALID, b"")
            elif key in self.entries:
                port, host = self.entries[key]
                reply = RECORD.pack(host.encode(), b"", b"", b"", port, 0, FOUND, b"")
            else:
                reply = RECORD.pack(b"", b"", b"", b"", 0, 0, NOT_REGISTERED, b"")
            try:
                if self.split:
                    conn.sendall(reply[: self.split])
                    time.sleep(0.3)
                    conn.sendall(reply[self.split:])
                else:
                    conn.sendall(reply)
                # Wait for the client to close first, so it reads all.
                conn.settimeout(5)
                conn.recv(1)
            except OSError:
                pass


def parse_entry(text):
    parts = text.split(",")
    if len(parts) not in (4, 5):
        raise argparse.ArgumentTypeError("entry is owner,source,mode,port[,host]")
    host = parts[4] if len(parts) == 5 else "localhost"
    return parts[0], parts[1], parts[2], int(parts[3]), host


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=7009)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--entry", type=parse_entry, action="append", default=[])
    ap.add_argument("--split", type=int, default=None, help="send the reply in two pieces, the first this long")
    args = ap.parse_args()
    reg = Registry(args.port, args.entry, args.split, args.bind)
    reg.start()
    print(f"registry {reg.port}", flush=True)
    return run_until_stopped()


if __name__ == "__main__":
    sys.exit(main())
