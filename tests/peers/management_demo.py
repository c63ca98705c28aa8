"""Hooks for msg_server.py (--hooks) that play the management server for a
local run of the agent: every control message an agent publishes is
deciphered with the field-cipher key (KELVARA_DEMO_KEY) and printed as
"server got <topic>: <text>"; an agent's registration (type 1) is answered
with a node id and the connection-completed message (59), and its question
for the server's list checksum (104) with the checksum of the demo's own list
(KELVARA_DEMO_LIST), so the list is settled as in force: the agent links its
protection programs and passes their reports on. Each decision of the sentry
(brandel) and the Blocker (brandelgate) in those reports is also written as a
line a person reads into the file KELVARA_DEMO_DECISIONS names.
"""
import hashlib
import os
import sys

KEY = os.environ.get("KELVARA_DEMO_KEY", "").encode()
NODE_ID = 42
_answered = set()


def encipher(clear):
    k = KEY or b"\0"
    return "".join("%02X" % (b ^ k[i % len(k)]) for i, b in enumerate(clear.encode())).encode() + b"\0"


def decipher(data):
    text = data.split(b"\0", 1)[0].decode("ascii", "replace")
    k = KEY or b"\0"
    out = bytearray()
    for i in range(len(text) // 2):
        try:
            out.append(int(text[2 * i:2 * i + 2], 16) ^ k[i % len(k)])
        except ValueError:
            return None
    return out.decode("utf-8", "replace")


def _path(folder, name):
    return folder + name if folder.endswith("/") else f"{folder}/{name}"


def decisions(text):
    """The lines a person reads for the decisions in one report: the
    sentry's fixed-drive record (-5, kind 0, drive type 2) and the Blocker's
    blocked programs (60, kind 0)."""
    f = text.split("|")
    lines = []
    if len(f) >= 17 and f[0] == "-5" and f[3] == "0" and f[6] == "2":
        path, checksum, kept, failed = _path(f[8], f[9]), f[10], f[14], f[16] == "1"
        if kept == "NOT_QUARANTINED":
            lines.append(f"brandel could not quarantine {path} (SHA-1 {checksum})" if failed
                         else f"brandel left {path} in place (SHA-1 {checksum})")
        else:
            lines.append(f"brandel quarantined {path} (SHA-1 {checksum}) as {kept}" +
                         ("; the file itself is not removed yet" if failed else ""))
    elif len(f) >= 8 and f[0] == "60" and f[3] == "0":
        i = 8
        while i < len(f):
            if not f[i]:
                i += 1
            elif f[i] == "NO_PATH" and i + 2 < len(f):
                lines.append(f"brandelgate met {f[i + 1]} processes whose program could not be identified")
                i += 3
            elif f[i] == "PATH_KNOWN" and i + 8 < len(f):
                lines.append(f"brandelgate killed {_path(f[i + 2], f[i + 3])} at start again, "
                             f"{f[i + 1]} times (SHA-1 {f[i + 4]})")
                i += 9
            elif i + 6 < len(f):
                lines.append(f"brandelgate killed {_path(f[i], f[i + 1])} at start (SHA-1 {f[i + 2]})")
                i += 7
            else:
                break
    return lines


def on_message(server, client, topic, data):
    if not topic.endswith("dorvAgentSub"):
        return
    text = decipher(data)
    if text is None:
        return
    print(f"server got {topic}: {text}", flush=True)
    shown = os.environ.get("KELVARA_DEMO_DECISIONS")
    if shown:
        lines = decisions(text)
        if lines:
            with open(shown, "a") as out:
                out.write("".join(line + "\n" for line in lines))
    node = topic[: -len("dorvAgentSub")]
    if text.startswith("104|") and node != "0":
        try:
            with open(os.environ.get("KELVARA_DEMO_LIST", ""), "rb") as f:
                checksum = hashlib.sha1(f.read()).hexdigest().upper()
        except OSError:
            checksum = ""
        server.publish(f"{node}dorvAgentPub", encipher(f"106|1|1|{checksum}"))
    if text.startswith("1|") and node != "0" and node not in _answered:
        _answered.add(node)
        reply = f"{node}dorvAgentPub"
        server.publish(reply, encipher(f"1|1|0|127.0.0.1|{NODE_ID}|demo|0A0B|0"))
        server.publish(reply, encipher(f"59|2|{NODE_ID}"))
        print(f"server answered the registration of node {node} with node id {NODE_ID}", file=sys.stderr, flush=True)
