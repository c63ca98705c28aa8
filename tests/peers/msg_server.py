#!/usr/bin/env python3
"""Stand-in publish/subscribe message server (and, optionally, its name
registry), written from the wire description alone, not from the client's
code, so that a codec fault on either side shows.

Wire: packets of an 8-byte little-endian header (u32 type, u32 body length)
and a body. The server answers CONNECT with ACCEPT, keeps each client's
subscriptions, routes published messages (MESSAGEP) to the subscribers of
their topic as MESSAGE packets carrying the subscriber's client information
as call bytes, sends CYCLE packets on a timer, and expands COMPRESSED packets
from clients. Everything a client sends is captured.

    msg_server.py --port 0 --control-port 0 [--registry-port 0]
                  [--cycle-interval 1.0] [--hooks hooks.py]

Prints "server <port>", "control <port>", "registry <port>" (when asked
for) and then "ready" on stdout.

Control channel: one command per line, one reply line ("ok ..." or
"err ..."):
    ping
    connections                    -> ok <accepted so far> <connected now>
    wait_enabled N TIMEOUT         -> ok once N connected clients are enabled
    wait_connections A L TIMEOUT   -> ok once A were accepted and L are connected
    wait TYPE N TIMEOUT            -> ok <count> once N packets of TYPE arrived
    count TYPE                     -> ok <count>
    captured TYPE                  -> ok <n> [c|r]:<hex body> ...  (c = arrived compressed)
    arrivals TYPE                  -> ok <n> <seconds since the epoch> ...  (same order)
    publish TOPIC HEX [plain|compressed|damaged]  -> ok <deliveries>
    cycle                          -> ok <clients>   (one CYCLE to every client)
    cycles on|off                  (the timer's cycles)
    silence on|off                 (the clients connected now get no replies,
                                    cycles or deliveries; later ones are served)
    send HEX                       (raw bytes to every client)
    drop                           (close every client connection)
    deny_subscriptions on|off      (answer each SUBSCRIBE with a SUBSCRIBE
                                    packet of the same body: a refusal)
    queries                        -> ok <n> owner|source|mode|header-ok ...
    clear                          (forget captured packets)

Hooks (--hooks FILE): a Python file whose optional functions are called as
on_start(server), on_connect(server, client), on_packet(server, client,
type, body), on_message(server, client, topic, data) and on_cycle(server);
they may call server.publish(topic, data), server.send_cycle() and read
server.captured(type). Later tests script the management server this way.
"""
import argparse
import importlib.util
import os
import socket
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nrs_peer  # noqa: E402
from peerlib import accept_forever, listener, run_until_stopped  # noqa: E402

ACCEPT, CONNECT, CYCLE, ENABLE, HEARTBEAT = 1, 3, 5, 7, 10
MESSAGE, MESSAGEP, PUBLISH, REFRESH, SUBSCRIBE, COMPRESSED = 11, 12, 13, 15, 23, 30
MAX_BODY = 64 * 1024 * 1024

HEADER = struct.Struct("<Ii")
MESSAGE_HEAD = struct.Struct("<dihhHHiH6x")  # 32 bytes
assert MESSAGE_HEAD.size == 32


def cstr(raw):
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def packet(ptype, body=b""):
    return HEADER.pack(ptype, len(body)) + body


def message_packet(fph, event, call, status=b""):
    """A MESSAGE packet: fixed head, event bytes padded to 8, status bytes
    padded to 8, call bytes. The event (any bytes-like object, a list piece
    of a megabyte too) is copied once, into the packet."""
    head = MESSAGE_HEAD.pack(fph, len(event), 0, 0, 0, 0, len(status), len(call))
    parts = [None, head, event, b"\0" * (-len(event) % 8)]
    if status:
        parts += [status, b"\0" * (-len(status) % 8)]
    parts.append(call)
    parts[0] = HEADER.pack(MESSAGE, sum(len(x) for x in parts[1:]))
    return b"".join(parts)


def compressed_packet(inner, damaged=False):
    comp = zlib.compress(inner, 1)
    if damaged:
        comp = comp[:2] + bytes(b ^ 0x5A for b in comp[2:])
    return packet(COMPRESSED, struct.pack("<ii", len(comp), len(inner)) + comp)


class Client:
    def __init__(self, server, sock, cid):
        self.server = server
        self.sock = sock
        self.id = cid
        self.name = None
        self.subs = []  # (topic, mask, client information)
        self.enabled = False
        self.accepted = False
        self.silenced = False
        self.alive = True
        self.send_lock = threading.Lock()

    def send(self, data):
        with self.send_lock:
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                self.alive = False
                return False

    def close(self):
        self.alive = False
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class MessageServer:
    def __init__(self, port=0, cycle_interval=1.0, hooks=None, bind="127.0.0.1", accept_ok=True):
        self.sock = listener(bind, port)
        self.port = self.sock.getsockname()[1]
        self.cycle_interval = cycle_interval
        self.cycles_on = cycle_interval > 0
        self.accept_ok = accept_ok
        self.hooks = hooks
        self.cond = threading.Condition()
        self.clients = []
        self.accepted_total = 0
        self._captured = []  # (client id, type, body, arrived compressed, arrival wall-clock time)
        self.cycle_count = 0
        self.registry = None
        self.deny_subscriptions = False

    # ---- API for hooks and the control channel ----
    def captured(self, ptype=None):
        with self.cond:
            return [c for c in self._captured if ptype is None or c[1] == ptype]

    def live_clients(self):
        with self.cond:
            return [c for c in self.clients if c.alive]

    def publish(self, topic, data, mode="plain", fph=0.0):
        """Delivers data on topic to every enabled subscriber; the count."""
        delivered = 0
        for c in self.live_clients():
            if not c.enabled or c.silenced:
                continue
            pkts = [message_packet(fph, data, info) for (t, _, info) in c.subs if t == topic]
            if not pkts:
                continue
            raw = b"".join(pkts)
            if mode == "plain":
                c.send(raw)
            else:
                c.send(compressed_packet(raw, damaged=(mode == "damaged")))
            delivered += len(pkts)
        return delivered

    def send_cycle(self):
        self.cycle_count += 1
        n = 0
        for c in self.live_clients():
            if c.accepted and not c.silenced and c.send(packet(CYCLE, struct.pack("<I", self.cycle_count))):
                n += 1
        self._hook("on_cycle", self)
        return n

    def send_all(self, data):
        for c in self.live_clients():
            c.send(data)

    def drop_all(self):
        clients = self.live_clients()
        for c in clients:
            c.close()
        return len(clients)

    # ---- internals ----
    def _hook(self, name, *args):
        fn = getattr(self.hooks, name, None) if self.hooks else None
        if fn:
            try:
                fn(*args)
            except Exception as e:  # a faulty hook must not stop the server
                print(f"hook {name} failed: {e!r}", file=sys.stderr, flush=True)

    def start(self):
        accept_forever(self.sock, self._on_connection)
        threading.Thread(target=self._cycle_loop, daemon=True).start()
        self._hook("on_start", self)

    def _cycle_loop(self):
        while True:
            time.sleep(self.cycle_interval if self.cycle_interval > 0 else 0.2)
            if self.cycles_on:
                self.send_cycle()

    def _on_connection(self, conn):
        with self.cond:
            self.accepted_total += 1
            client = Client(self, conn, self.accepted_total)
            self.clients.append(client)
            self.cond.notify_all()
        buf = b""
        while client.alive:
            try:
                chunk = client.sock.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
            while len(buf) >= HEADER.size:
                ptype, length = HEADER.unpack_from(buf)
                if length < 0 or length > MAX_BODY:
                    print(f"client {client.id}: bad length {length}", file=sys.stderr, flush=True)
                    client.alive = False
                    break
                if len(buf) < HEADER.size + length:
                    break
                body = buf[HEADER.size:HEADER.size + length]
                buf = buf[HEADER.size + length:]
                self._handle(client, ptype, body, False)
        client.alive = False
        with self.cond:
            self.cond.notify_all()

    def _handle_many(self, client, raw):
        pos = 0
        while pos + HEADER.size <= len(raw):
            ptype, length = HEADER.unpack_from(raw, pos)
            body = raw[pos + HEADER.size:pos + HEADER.size + length]
            if length < 0 or len(body) != length:
                print(f"client {client.id}: truncated packet inside compressed data", file=sys.stderr, flush=True)
                return
            self._handle(client, ptype, body, True)
            pos += HEADER.size + length
        if pos != len(raw):
            print(f"client {client.id}: {len(raw) - pos} stray bytes in compressed data", file=sys.stderr, flush=True)

    def _handle(self, client, ptype, body, compressed):
        if ptype == COMPRESSED:
            n, u = struct.unpack_from("<ii", body)
            try:
                raw = zlib.decompress(body[8:8 + n])
            except zlib.error as e:
                print(f"client {client.id}: bad compressed packet: {e}", file=sys.stderr, flush=True)
                return
            if len(raw) != u or n != len(body) - 8:
                print(f"client {client.id}: compressed lengths {n}/{u} do not match", file=sys.stderr, flush=True)
            with self.cond:
                self._captured.append((client.id, ptype, body, compressed, time.time()))
                self.cond.notify_all()
            self._handle_many(client, raw)
            return
        if ptype == CONNECT:
            client.name = cstr(body[:64])
            if not client.silenced:
                client.accepted = True
                client.send(packet(ACCEPT, body[:64].ljust(64, b"\0") + bytes([1 if self.accept_ok else 0])))
                self._hook("on_connect", self, client)
        elif ptype == SUBSCRIBE and len(body) >= 40:
            mask, n = struct.unpack_from("<Ii", body, 32)
            if self.deny_subscriptions:
                client.send(packet(SUBSCRIBE, body))
            else:
                client.subs.append((cstr(body[:32]), mask, body[40:40 + n]))
        elif ptype == ENABLE and len(body) >= 1:
            with self.cond:
                client.enabled = body[0] == 1
                self.cond.notify_all()
        elif ptype == MESSAGEP and len(body) >= 44:
            topic = cstr(body[:32])
            (fph,) = struct.unpack_from("<d", body, 32)
            (n,) = struct.unpack_from("<i", body, 40)
            data = body[44:44 + n]
            self.publish(topic, data, fph=fph)
            self._hook("on_message", self, client, topic, data)
        # Captured after the client's state changed, so a waiter that sees
        # the packet also sees its effect.
        with self.cond:
            self._captured.append((client.id, ptype, body, compressed, time.time()))
            self.cond.notify_all()
        self._hook("on_packet", self, client, ptype, body)

    # ---- waiting ----
    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


class Control:
    """Line-based control channel for tests (see the module text)."""

    def __init__(self, server, port=0, bind="127.0.0.1"):
        self.server = server
        self.sock = listener(bind, port, 4)
        self.port = self.sock.getsockname()[1]

    def start(self):
        accept_forever(self.sock, self._serve)

    def _serve(self, conn):
        f = conn.makefile("rwb")
        for line in f:
            try:
                reply = self.command(line.decode().split())
            except Exception as e:
                reply = f"err {e!r}"
            f.write((reply + "\n").encode())
            f.flush()
        conn.close()

    def command(self, words):
        s = self.server
        if not words:
            return "err empty"
        cmd, args = words[0], words[1:]
        if cmd == "ping":
            return "ok"
        if cmd == "connections":
            return f"ok {s.accepted_total} {len(s.live_clients())}"
        if cmd == "wait_enabled":
            n, timeout = int(args[0]), float(args[1])
            ok = s.wait_for(lambda: sum(1 for c in s.clients if c.alive and c.enabled) >= n, timeout)
            return "ok" if ok else "err timeout"
        if cmd == "wait_connections":
            accepted, live, timeout = int(args[0]), int(args[1]), float(args[2])
            ok = s.wait_for(lambda: s.accepted_total == accepted and
                            sum(1 for c in s.clients if c.alive) == live, timeout)
            return "ok" if ok else f"err timeout {s.accepted_total} {len(s.live_clients())}"
        if cmd == "wait":
            ptype, n, timeout = int(args[0]), int(args[1]), float(args[2])
            ok = s.wait_for(lambda: sum(1 for c in s._captured if c[1] == ptype) >= n, timeout)
            count = len(s.captured(ptype))
            return f"ok {count}" if ok else f"err timeout {count}"
        if cmd == "count":
            return f"ok {len(s.captured(int(args[0])))}"
        if cmd == "captured":
            items = s.captured(int(args[0]))
            return "ok " + " ".join([str(len(items))] + [("c:" if c[3] else "r:") + c[2].hex() for c in items])
        if cmd == "arrivals":
            items = s.captured(int(args[0]))
            return "ok " + " ".join([str(len(items))] + [f"{c[4]:.6f}" for c in items])
        if cmd == "publish":
            mode = args[2] if len(args) > 2 else "plain"
            return f"ok {s.publish(args[0], bytes.fromhex(args[1]), mode)}"
        if cmd == "cycle":
            return f"ok {s.send_cycle()}"
        if cmd == "cycles":
            s.cycles_on = args[0] == "on"
            return "ok"
        if cmd == "silence":
            for c in s.live_clients():
                c.silenced = args[0] == "on"
            return "ok"
        if cmd == "send":
            s.send_all(bytes.fromhex(args[0]))
            return "ok"
        if cmd == "deny_subscriptions":
            s.deny_subscriptions = args[0] == "on"
            return "ok"
        if cmd == "drop":
            return f"ok {s.drop_all()}"
        if cmd == "queries":
            reg = s.registry
            qs = list(reg.queries) if reg else []
            items = [f"{q['owner']}|{q['source']}|{q['mode']}|{int(q['header'] == (0, 1, 2) and q['code'] == 2)}"
                     for q in qs]
            return "ok " + " ".join([str(len(qs))] + items)
        if cmd == "clear":
            with s.cond:
                s._captured.clear()
            return "ok"
        return f"err unknown command {cmd}"


def load_hooks(path):
    module_spec = importlib.util.spec_from_file_location("msg_server_hooks", path)
    mod = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(mod)
    return mod


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--registry-port", type=int, default=None, help="also serve a name registry on this port")
    ap.add_argument("--registry-split", type=int, default=None, help="registry replies in two pieces")
    ap.add_argument("--owner", default="all")
    ap.add_argument("--source", default="qmbnull")
    ap.add_argument("--mode", default="sim")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--cycle-interval", type=float, default=1.0, help="seconds between CYCLE packets; 0 = none")
    ap.add_argument("--reject", action="store_true", help="answer CONNECT with ok = 0")
    ap.add_argument("--hooks", default=None)
    args = ap.parse_args()

    hooks = load_hooks(args.hooks) if args.hooks else None
    server = MessageServer(args.port, args.cycle_interval, hooks, args.bind, accept_ok=not args.reject)
    control = Control(server, args.control_port, args.bind)
    print(f"server {server.port}", flush=True)
    print(f"control {control.port}", flush=True)
    if args.registry_port is not None:
        reg = nrs_peer.Registry(args.registry_port, split=args.registry_split, host=args.bind)
        reg.register(args.owner, args.source, args.mode, server.port, "localhost")
        server.registry = reg
        reg.start()
        print(f"registry {reg.port}", flush=True)
    server.start()
    control.start()
    return run_until_stopped()


if __name__ == "__main__":
    sys.exit(main())
