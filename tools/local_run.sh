#!/usr/bin/env bash
# Local run: the agent ostrel and brandel in a private installation under
# build/demo, watching a demo drive folder, with the stand-in message server
# playing the management server (tests/peers/management_demo.py). As root the
# agent runs under its service host ostrelsvc, registered with the service
# manager of the private machine root and started through kvsc; otherwise
# ostrel is started directly. Shows the agent's registration arriving at the
# server, drops a small unlisted program on the drive and shows it
# quarantined and its report arriving at the server. As root the agent also
# starts brandelgate, judging only the programs under build/demo/blocker-scope
# (KELVARA_BLOCK_SCOPE), which brings spawnmon up as a kernel-driver service;
# an unlisted program there is killed at start and a listed one runs. Then everything
# keeps running until Ctrl-C (or stops at once when standard input is not a
# terminal).
set -euo pipefail
BUILD=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
DEMO=$BUILD/demo
INSTALL=$DEMO/Orvane/TallowmereAgent
QUARANTINE=$DEMO/Orvane/KVMSB
DRIVE=$DEMO/drive-c

rm -rf "$DEMO"
mkdir -p "$INSTALL" "$DRIVE" "$DEMO/sysroot"
for program in "$BUILD"/bin/*; do
  [ -f "$program" ] && [ -x "$program" ] && cp "$program" "$INSTALL/"
done
export KELVARA_SYSROOT=$DEMO/sysroot
export KELVARA_DRIVES="C=$DRIVE:fixed"
# The Malware Blocker judges only the programs in its corner.
SCOPE=$DEMO/blocker-scope
export KELVARA_BLOCK_SCOPE=$SCOPE
# It reads every new process, which needs root: otherwise the agent finds no
# Blocker to start.
[ "$(id -u)" = 0 ] || rm -f "$INSTALL/brandelgate"
export KELVARA_DEMO_KEY=demo-field-key
export KELVARA_DEMO_LIST=$INSTALL/agent_whitelist.txt
printf '%s\n' "$KELVARA_DEMO_KEY" > "$INSTALL/field_cipher.key"
chmod 600 "$INSTALL/field_cipher.key"
printf 'IP=\r\nCONNECT=0\r\n' > "$INSTALL/Orvane_QPX.ini"
SERVER_OUT=$DEMO/server.out

checksum() { sha1sum "$1" | cut -d' ' -f1 | tr 'a-f' 'A-F'; }

# The authorized software list: one program, listed by its checksum.
printf '#!/bin/sh\necho authorized\n' > "$DEMO/authorized-tool"
printf '%s|%s|%s|%s\r\n' "$DRIVE/authorized-tool" "$(checksum "$DEMO/authorized-tool")" \
  "$(stat -c %s "$DEMO/authorized-tool")" "$(date '+%Y-%m-%d %H:%M:%S.000')" > "$INSTALL/agent_whitelist.txt"

# The Malware Blocker's corner: two programs (copies of sleep, each with its
# own bytes), the first of them listed.
mkdir -p "$SCOPE"
for name in listed-program unlisted-program; do
  { cat /bin/sleep; echo "$name"; } > "$SCOPE/$name"
  chmod +x "$SCOPE/$name"
done
printf '%s|%s|%s|%s\r\n' "$SCOPE/listed-program" "$(checksum "$SCOPE/listed-program")" \
  "$(stat -c %s "$SCOPE/listed-program")" "$(date '+%Y-%m-%d %H:%M:%S.000')" >> "$INSTALL/agent_whitelist.txt"

echo "== Starting the stand-in management server"
python3 "$SOURCE/tests/peers/msg_server.py" --port 0 --control-port 0 \
  --hooks "$SOURCE/tests/peers/management_demo.py" > "$SERVER_OUT" 2> "$DEMO/server.err" &
SERVER=$!
for _ in $(seq 1 100); do grep -q '^ready' "$SERVER_OUT" && break; sleep 0.1; done
PORT=$(awk '/^server /{print $2}' "$SERVER_OUT")

AGENT=
if [ "$(id -u)" = 0 ]; then
  # Installed as a service: the service host starts the agent with its
  # registered command line, in the installation directory.
  echo "== Registering ostrelsvc with the service manager and starting it (the agent starts brandel, which watches $DRIVE)"
  "$INSTALL/kvsc" create ostrelsvc --display "Kelvara agent" -- \
    "$INSTALL/ostrelsvc" -I "$INSTALL" -H 127.0.0.1 -P "$PORT" > /dev/null
  "$INSTALL/kvsc" start ostrelsvc | sed 's/^/   /'
else
  echo "== Starting ostrel in $INSTALL (it starts brandel, which watches $DRIVE; the service host needs root)"
  (cd "$INSTALL" && exec ./ostrel -I "$INSTALL" -H 127.0.0.1 -P "$PORT" > /dev/null 2> "$DEMO/ostrel.err") &
  AGENT=$!
fi
# Waits until the agent has ended.
wait_agent() {
  if [ -n "$AGENT" ]; then
    wait "$AGENT" 2>/dev/null || true
  else
    for _ in $(seq 1 100); do
      [ -z "$(for p in /proc/[0-9]*; do [ "$(readlink "$p/exe" 2>/dev/null)" = "$INSTALL/ostrel" ] && echo x; done)" ] && break
      sleep 0.1
    done
  fi
}
# The protection programs the agent started from the installation (they
# outlive the agent by design).
protection_pids() {
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in
      "$INSTALL/brandel" | "$INSTALL/brandelgate" | "$INSTALL/brandelusb") echo "${p#/proc/}" ;;
    esac
  done
  return 0
}
stop() {
  # The service host's stop request: the agent reports "stopped" and ends.
  if [ -n "$AGENT" ]; then
    echo s > "$INSTALL/ostrelsvc_ctrl"
  else
    "$INSTALL/kvsc" stop ostrelsvc > /dev/null 2>&1 || true
  fi
  wait_agent
  if [ -z "$AGENT" ]; then
    "$INSTALL/kvsc" delete ostrelsvc > /dev/null 2>&1 || true
  fi
  for pid in $(protection_pids); do kill -TERM "$pid" 2>/dev/null || true; done
  kill -TERM "$SERVER" 2>/dev/null || true
  wait "$SERVER" 2>/dev/null || true
  echo "== ostrel, the protection programs and the server stopped; the server's last lines:"
  tail -n 2 "$SERVER_OUT" | sed 's/^/   /'
  if [ -x "$INSTALL/kvsc" ] && [ "$(id -u)" = 0 ]; then
    echo "== With brandelgate stopped, the spawnmon service is gone:"
    "$INSTALL/kvsc" query spawnmon 2>&1 | sed 's/^/   /' || true
  fi
}
trap 'stop; exit 0' INT TERM

# Waits until the server printed a line matching $1.
wait_server() {
  for _ in $(seq 1 300); do
    grep -q "$1" "$SERVER_OUT" && return 0
    sleep 0.1
  done
  return 1
}

if wait_server 'server got [0-9]*dorvAgentSub: 1|'; then
  echo "== The agent registered; at the server:"
  grep -m 2 'server got .*: 1|' "$SERVER_OUT" | sed 's/^/   /'
else
  echo "== The agent did not register (see $DEMO/ostrel.err)" >&2
fi
# The first link of the protection programs is done once the server hears
# of the programs that are not installed here.
wait_server 'server got .*: 60|' || true

# Drops a file on the drive until brandel has decided it (the watch needs a
# moment to start); $2 is the file's text.
drop_until_gone() {
  for _ in $(seq 1 30); do
    printf "$2" > "$1"
    chmod +x "$1"
    for _ in $(seq 1 10); do
      [ -e "$1" ] || return 0
      sleep 0.1
    done
  done
  return 1
}

cp "$DEMO/authorized-tool" "$DRIVE/authorized-tool"
echo "== Dropping an unlisted program: $DRIVE/unlisted-program"
if drop_until_gone "$DRIVE/unlisted-program" '#!/bin/sh\necho not on the list\n'; then
  echo "== It was quarantined:"
  for f in "$QUARANTINE"/KVMSB_*; do
    printf '   %s, header: ' "$f"
    head -c 300 "$f" | tr '\0' '\n' | head -1
  done
  if wait_server 'server got .*: -5|.*unlisted-program'; then
    echo "== Its report arrived at the server:"
    grep 'server got .*: -5|.*unlisted-program' "$SERVER_OUT" | sed 's/^/   /'
  else
    echo "== Its report did not reach the server" >&2
  fi
else
  echo "== brandel did not quarantine the program" >&2
fi
echo "== The listed program stays: $(ls "$DRIVE")"

# Runs a program for a second; its exit status (137: killed by SIGKILL).
run_status() { "$1" 1 && echo 0 || echo $?; }

if [ -e "$INSTALL/brandelgate" ]; then
  echo "== brandelgate, started by ostrel, judges only programs under $SCOPE"
  status=0
  for _ in $(seq 1 30); do
    status=$(run_status "$SCOPE/unlisted-program" 2>/dev/null)
    [ "$status" = 137 ] && break
  done
  if [ "$status" = 137 ]; then
    echo "== $SCOPE/unlisted-program was killed at start (exit status 137)"
    "$INSTALL/kvsc" query spawnmon | sed 's/^/   /'
    sleep 0.5
    if wait_server 'server got .*unlisted-program.*' && grep -q "server got .*$SCOPE/unlisted-program" "$SERVER_OUT"; then
      echo "== Its report arrived at the server through the agent:"
      grep "server got .*$SCOPE/unlisted-program" "$SERVER_OUT" | head -2 | sed 's/^/   /'
    elif [ -s "$INSTALL/MBSEC.txt" ]; then
      echo "== Its report line waits in $INSTALL/MBSEC.txt:"
      sed 's/^/   /' "$INSTALL/MBSEC.txt"
    fi
  else
    echo "== brandelgate did not block the unlisted program" >&2
  fi
  echo "== $SCOPE/listed-program ran: exit status $(run_status "$SCOPE/listed-program")"
else
  echo "== The Malware Blocker needs root (it reads every new process): skipped"
fi

if [ -t 0 ]; then
  echo "== brandel keeps watching $DRIVE and reports through ostrel; drop programs there to try it"
  [ -e "$INSTALL/brandelgate" ] && echo "== brandelgate keeps judging programs started under $SCOPE."
  echo "   (the server's lines are in $SERVER_OUT). Ctrl-C stops it."
  if [ -n "$AGENT" ]; then wait "$AGENT" || true; else while :; do sleep 1; done; fi
else
  stop
fi
