"""Socket plumbing shared by the stand-in peers."""
import socket
import threading
import time


def listener(host, port, backlog=16):
    """A listening TCP socket; port 0 picks a free one (see getsockname)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(backlog)
    return sock


def accept_forever(sock, handler):
    """Accepts connections on a daemon thread; each runs handler(conn) on a
    thread of its own."""

    def loop():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=handler, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def run_until_stopped():
    """Says "ready" (the starter waits for it) and serves until a signal."""
    print("ready", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    return 0
