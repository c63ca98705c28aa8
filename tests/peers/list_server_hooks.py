"""Hooks for msg_server.py that play the management server's side of the
node's list exchanges, written from the wire format:

  61 (download request)   -> 62 with response code 0
  63 (send the list)      -> 63 start with the list's checksum, then the list
                             in raw pieces on "<node>dorvWhitelist", the next
                             piece after each 64, and 63 end once the last
                             was acknowledged
  104 (checksum request)  -> 106 with the checksum of the server's list
  101, 109 (defaults)     -> 102, 110 with the default 1 (enforce, quarantine)
  69 start / raw pieces on "<node>dorvStagedWhitelist" / 69 finish
                          -> 69 accepted, 70 after each piece, 69 finish with
                             the checksum of the stored list (type 0: the
                             upload; type 1: the server's list followed by
                             the upload, which becomes the server's list)

Set up by the environment: KV_LIST_KEY (field-cipher key), KV_LIST_NODE
(the topic number), KV_LIST_DIR (the server's files): "server_list" is the
node's list on the server, "uploaded_<type>" receives each finished upload,
and "mode" may hold one word for the next download: "truncate" (the last
piece is left out), "corrupt" (one byte of the first piece is changed),
"refuse" (62 answers that the list is corrupted). "chunk" may hold the piece
size (default 1,024,000), "window" how many pieces may wait unacknowledged
(default 1).
"""
import hashlib
import os
import threading

KEY = os.environ.get("KV_LIST_KEY", "").encode()
NODE = os.environ.get("KV_LIST_NODE", "")
DIR = os.environ.get("KV_LIST_DIR", ".")
TO_AGENT = NODE + "dorvAgentPub"
FROM_AGENT = NODE + "dorvAgentSub"
LIST_TOPIC = NODE + "dorvWhitelist"
STAGED_TOPIC = NODE + "dorvStagedWhitelist"

_lock = threading.Lock()
_download = {"pieces": [], "next": 0, "acked": 0, "checksum": ""}
_upload = bytearray()


def _xor(data):
    return bytes(b ^ KEY[i % len(KEY)] for i, b in enumerate(data)) if KEY else data


def decipher(data):
    text = data.split(b"\0", 1)[0]
    try:
        return _xor(bytes.fromhex(text.decode())).decode("latin-1")
    except ValueError:
        return None


def send(server, text):
    server.publish(TO_AGENT, _xor(text.encode("latin-1")).hex().upper().encode() + b"\0")


def _path(name):
    return os.path.join(DIR, name)


def _read(name, default=b""):
    try:
        with open(_path(name), "rb") as f:
            return f.read()
    except OSError:
        return default


def _write(name, data):
    tmp = _path(name + ".part")
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, _path(name))


def sha1(data):
    return hashlib.sha1(data).hexdigest().upper()


def _next_piece(server):
    d = _download
    if d["next"] < len(d["pieces"]):
        piece = d["pieces"][d["next"]]
        d["next"] += 1
        server.publish(LIST_TOPIC, piece)


def _acknowledged(server):
    """One 64 arrived: the next piece goes out, and the end once every
    piece was acknowledged."""
    d = _download
    d["acked"] += 1
    _next_piece(server)
    if d["acked"] == len(d["pieces"]):
        send(server, f"63|1|1|0|1|{d['checksum']}")


_prepared = {"state": None, "data": b"", "checksum": ""}


def _server_list():
    """The server's list and its checksum, read and hashed once for each
    state of the file (size, time): prepared at start, before a download
    is asked for, so a download's time is the transfer's."""
    try:
        st = os.stat(_path("server_list"))
        state = (st.st_size, st.st_mtime_ns, st.st_ino)
    except OSError:
        state = None
    if state != _prepared["state"]:
        data = _read("server_list")
        _prepared.update(state=state, data=data, checksum=sha1(data))
    return _prepared["data"], _prepared["checksum"]


def on_start(server):
    with _lock:
        _server_list()


def _start_download(server):
    data, checksum = _server_list()
    mode = _read("mode").decode().strip()
    chunk = int(_read("chunk", b"1024000").decode() or 1024000)
    # Views, not copies: each piece is copied once, into its packet.
    view = memoryview(data)
    pieces = [view[i:i + chunk] for i in range(0, len(data), chunk)]
    if mode == "truncate" and pieces:
        pieces = pieces[:-1]
    if mode == "corrupt" and pieces:
        first = bytearray(pieces[0])
        first[0] ^= 0x01
        pieces[0] = bytes(first)
    window = int(_read("window", b"1").decode() or 1)
    _download.update(pieces=pieces, next=0, acked=0, checksum=checksum)
    send(server, f"63|1|1|0|0|{checksum}")
    if not pieces:
        send(server, f"63|1|1|0|1|{checksum}")
    for _ in range(window):
        _next_piece(server)


def on_message(server, client, topic, data):
    with _lock:
        if topic == STAGED_TOPIC:
            _upload.extend(data)
            send(server, "70|1")
            return
        if topic != FROM_AGENT:
            return
        text = decipher(data)
        if text is None:
            return
        f = text.split("|")
        kind = f[0]
        if kind == "61":
            refuse = _read("mode").decode().strip() == "refuse"
            send(server, f"62|1|1|{1 if refuse else 0}|0")
        elif kind == "63":
            _start_download(server)
        elif kind == "64":
            _acknowledged(server)
        elif kind in ("101", "109"):
            send(server, f"{int(kind) + 1}|{f[1] if len(f) > 1 else 0}|0|1")
        elif kind == "104":
            send(server, f"106|1|1|{_server_list()[1]}")
        elif kind == "69" and len(f) >= 8:
            wl_type, start_finish, checksum, name = f[3], f[5], f[6], f[7]
            if start_finish == "0":
                _upload.clear()
                send(server, f"69|1|1|{wl_type}|0|0|{checksum}|{name}")
                return
            body = bytes(_upload)
            if f[4] != "0" or sha1(body) != checksum:
                send(server, f"69|1|1|{wl_type}|1|1|{checksum}|{name}")
                return
            _write("uploaded_" + wl_type, body)
            stored = body if wl_type == "0" else _read("server_list") + body
            _write("server_list", stored)
            send(server, f"69|1|1|{wl_type}|0|1|{sha1(stored)}|{name}")
