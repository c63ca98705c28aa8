"""Hooks for msg_server.py (--hooks) that play the management server for a
local run of the agent: every control message an agent publishes is
deciphered with the field-cipher key (KELVARA_DEMO_KEY) and printed as
"server got <topic>: <text>"; an agent's registration (type 1) is answered
with a node id and the connection-completed message (59), and its question
for the server's list checksum (104) with the checksum of the demo's own list
(KELVARA_DEMO_LIST), so the list is settled as in force: the agent links its
protection programs and passes their reports on.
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


def on_message(server, client, topic, data):
    if not topic.endswith("dorvAgentSub"):
        return
    text = decipher(data)
    if text is None:
        return
    print(f"server got {topic}: {text}", flush=True)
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
