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
# terminal). Ctrl-C, closing the terminal, SIGTERM or an error half-way all
# end the run the same way: the service host's stop, then the protection
# programs, then the stand-in server.
#
# One run per build folder: a second one refuses at once, naming the run
# that holds the folder, and touches nothing. `local_run.sh --check [BUILD]`
# only says whether a run holds it (exit 1, with that line) or not (exit 0).
set -euo pipefail
CHECK_ONLY=
if [ "${1:-}" = --check ]; then
  CHECK_ONLY=1
  shift
  # No build folder yet: no run holds it.
  [ -d "${1:-$(dirname "$0")/../build}" ] || exit 0
fi
BUILD=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
DEMO=$BUILD/demo
INSTALL=$DEMO/Orvane/TallowmereAgent
QUARANTINE=$DEMO/Orvane/KVMSB
DRIVE=$DEMO/drive-c

# The lock on the demo folder, held by the open descriptor for the run's
# life (the programs the run starts do not inherit it); the file names the
# run's pid.
LOCK=$BUILD/demo.lock
exec {LOCK_FD}<> "$LOCK"
if ! flock -n "$LOCK_FD"; then
  HOLDER=$(tr -cd '0-9' < "$LOCK" 2> /dev/null || true)
  echo "== Another run (pid ${HOLDER:-unknown}) uses $DEMO: this one stops and touches nothing." >&2
  echo "   Stop that run first (Ctrl-C in its terminal)." >&2
  exit 1
fi
[ -z "$CHECK_ONLY" ] || exit 0
echo "$$" > "$LOCK"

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
# The stand-in server writes each decision of brandel and brandelgate it
# receives here as a line a person reads; the run shows them while it waits.
export KELVARA_DEMO_DECISIONS=$DEMO/decisions.out
: > "$KELVARA_DEMO_DECISIONS"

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

SERVER=
AGENT=
FOLLOW=
SERVICE=
REASON=
STOPPING=

# "pid<TAB>executable" of every process.
executables() {
  find /proc -mindepth 2 -maxdepth 2 -name exe -printf '%h\t%l\n' 2> /dev/null | sed 's|^/proc/||; s| (deleted)$||'
}
# Pids of the processes running the program $1.
pids_of() { executables | WANT=$1 awk -F'\t' '$2 == ENVIRON["WANT"] { print $1 }'; }
# Pids of the processes running a program from under the folder $1.
pids_under() { executables | DIR=$1/ awk -F'\t' 'index($2, ENVIRON["DIR"]) == 1 { print $1 }'; }
# Ends the pids given: SIGTERM, and SIGKILL for those left after 10 s.
end_pids() {
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2> /dev/null
  for ((n = 0; n < 100; n++)); do
    kill -0 "$@" 2> /dev/null || return 0
    sleep 0.1
  done
  echo "   (still running after 10 s, killed: $*)"
  kill -KILL "$@" 2> /dev/null
  return 0
}
# Waits up to 15 s for the agent to end, and kills it then.
wait_agent() {
  for ((n = 0; n < 150; n++)); do
    [ -z "$(pids_of "$INSTALL/ostrel")" ] && return 0
    sleep 0.1
  done
  echo "   (ostrel did not end within 15 s, killed)"
  # shellcheck disable=SC2046
  kill -KILL $(pids_of "$INSTALL/ostrel") 2> /dev/null
  return 0
}

# Ends everything the run started, in order: the agent as its service host
# stops it, the protection programs it left running (by design they outlive
# the agent), and the stand-in server.
stop() {
  [ -z "$STOPPING" ] || return 0
  STOPPING=1
  # Runs to its end even when the terminal is gone and every line fails.
  set +e
  if [ -n "$FOLLOW" ]; then
    kill "$FOLLOW" 2> /dev/null
    wait "$FOLLOW" 2> /dev/null
  fi
  echo "== Stopping ($REASON)"
  if [ -n "$SERVICE" ]; then
    echo "== Stopping the service ostrelsvc (the agent reports \"stopped\" and ends)"
    "$INSTALL/kvsc" stop ostrelsvc > /dev/null 2>&1
    wait_agent
    "$INSTALL/kvsc" delete ostrelsvc > /dev/null 2>&1
  elif [ -n "$AGENT" ]; then
    echo "== Stopping ostrel as its service host does, through ostrelsvc_ctrl (it reports \"stopped\" and ends)"
    echo s > "$INSTALL/ostrelsvc_ctrl"
    wait_agent
  fi
  local name pids
  for name in brandel brandelgate brandelusb; do
    pids=$(pids_of "$INSTALL/$name")
    [ -n "$pids" ] || continue
    echo "== Stopping $name"
    # shellcheck disable=SC2086
    end_pids $pids
  done
  # brandelgate takes the spawnmon service down when it stops.
  if [ "$(id -u)" = 0 ] && "$INSTALL/kvsc" query spawnmon > /dev/null 2>&1; then
    echo "== Stopping the spawnmon service brandelgate left"
    "$INSTALL/kvsc" stop spawnmon > /dev/null 2>&1
    "$INSTALL/kvsc" delete spawnmon > /dev/null 2>&1
  fi
  if [ -n "$SERVER" ]; then
    echo "== Stopping the stand-in server"
    end_pids "$SERVER"
    wait "$SERVER" 2> /dev/null
  fi
  pids=$(pids_under "$DEMO")
  if [ -n "$pids" ]; then
    echo "== Ending what else still ran from $DEMO: $(for p in $pids; do cat "/proc/$p/comm" 2> /dev/null; done | tr '\n' ' ')"
    # shellcheck disable=SC2086
    end_pids $pids
  fi
  echo "== Every program of the run has stopped; the server's last lines:"
  tail -n 2 "$SERVER_OUT" 2> /dev/null | sed 's/^/   /'
}
# Ctrl-C, the terminal closing and SIGTERM end the run as asked; any other
# way out is an error half-way.
on_signal() {
  REASON=$1
  exit 0
}
finish() {
  local status=$1
  # A second Ctrl-C or the terminal closing now would end the run before
  # it stopped what it started.
  trap '' INT TERM HUP
  # Under set -e a command the signal ended can end the run before the
  # signal's trap runs: its status still says which signal it was.
  if [ -z "$REASON" ]; then
    case $status in
      0) REASON="the run's end" ;;
      129) REASON="the terminal closed" status=0 ;;
      130) REASON=Ctrl-C status=0 ;;
      143) REASON=SIGTERM status=0 ;;
      *) REASON="an error, exit status $status" ;;
    esac
  fi
  stop
  exit "$status"
}
# While these traps are live (until finish ignores the signals) the run takes
# no command or process substitution: bash 5.2 fails to parse a trap's text
# when its signal comes while it parses one, and exits with status 2 without
# running the trap.
trap 'finish $?' EXIT
trap 'on_signal Ctrl-C' INT
trap 'on_signal "the terminal closed"' HUP
trap 'on_signal SIGTERM' TERM

# The run is one function, read whole before it starts: bash 5.2 fails to
# parse a trap's text when a signal comes while it is still reading the
# script's later lines.
run() {
echo "== Starting the stand-in management server"
# The programs the run starts leave the terminal's signals to the run, which
# stops them in order.
(trap '' INT HUP; exec {LOCK_FD}>&-; exec python3 "$SOURCE/tests/peers/msg_server.py" --port 0 --control-port 0 \
  --hooks "$SOURCE/tests/peers/management_demo.py" > "$SERVER_OUT" 2> "$DEMO/server.err") &
SERVER=$!
for ((n = 0; n < 100; n++)); do grep -q '^ready' "$SERVER_OUT" && break; sleep 0.1; done
PORT=
while read -r word value rest; do
  if [ "$word" = server ]; then PORT=$value; break; fi
done < "$SERVER_OUT"
if [ -z "$PORT" ]; then
  echo "== The stand-in server did not start (see $DEMO/server.err)" >&2
  exit 1
fi

if [ "$EUID" = 0 ]; then
  # Installed as a service: the service host starts the agent with its
  # registered command line, in the installation directory.
  echo "== Registering ostrelsvc with the service manager and starting it (the agent starts brandel, which watches $DRIVE)"
  "$INSTALL/kvsc" create ostrelsvc --display "Kelvara agent" -- \
    "$INSTALL/ostrelsvc" -I "$INSTALL" -H 127.0.0.1 -P "$PORT" > /dev/null
  SERVICE=ostrelsvc
  "$INSTALL/kvsc" start ostrelsvc | sed 's/^/   /'
else
  echo "== Starting ostrel in $INSTALL (it starts brandel, which watches $DRIVE; the service host needs root)"
  (trap '' INT HUP; exec {LOCK_FD}>&-; cd "$INSTALL" && exec ./ostrel -I "$INSTALL" -H 127.0.0.1 -P "$PORT" > /dev/null 2> "$DEMO/ostrel.err") &
  AGENT=$!
fi

# Waits until the server printed a line matching the grep pattern given.
wait_server() {
  for ((n = 0; n < 300; n++)); do
    grep -q "$@" "$SERVER_OUT" && return 0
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
# Drops a file on the drive until brandel has decided it (the watch needs a
# moment to start); $2 is the file's text. It arrives whole and executable in
# one rename, so brandel may take it at once.
drop_until_gone() {
  for ((n = 0; n < 30; n++)); do
    printf "$2" > "$DEMO/drop.part"
    chmod +x "$DEMO/drop.part"
    mv "$DEMO/drop.part" "$1"
    for ((t = 0; t < 10; t++)); do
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
  echo "== Waiting for its report at the server (about 15 s): the agent passes reports on once the"
  echo "   server has settled its list and it has linked brandel, brandelgate and brandelusb, one after another"
  if wait_server 'server got .*: -5|.*unlisted-program'; then
    echo "== Its report arrived at the server:"
    grep 'server got .*: -5|.*unlisted-program' "$SERVER_OUT" | sed 's/^/   /'
  else
    echo "== Its report did not reach the server" >&2
  fi
else
  echo "== brandel did not quarantine the program" >&2
fi
stays=("$DRIVE"/*)
[ -e "${stays[0]}" ] || stays=()
echo "== The listed program stays: ${stays[*]##*/}"

# Runs a program for a second; its exit status in STATUS (137: killed by SIGKILL).
run_status() {
  STATUS=0
  "$1" 1 || STATUS=$?
}

if [ -e "$INSTALL/brandelgate" ]; then
  echo "== brandelgate, started by ostrel, judges only programs under $SCOPE"
  status=0
  for ((n = 0; n < 30; n++)); do
    run_status "$SCOPE/unlisted-program" 2> /dev/null
    status=$STATUS
    [ "$status" = 137 ] && break
  done
  if [ "$status" = 137 ]; then
    echo "== $SCOPE/unlisted-program was killed at start (exit status 137)"
    "$INSTALL/kvsc" query spawnmon | sed 's/^/   /'
    # The report names the program's folder and its name apart.
    if wait_server -F "|$SCOPE|unlisted-program|"; then
      echo "== Its report arrived at the server through the agent:"
      grep -F "|$SCOPE|unlisted-program|" "$SERVER_OUT" | head -2 | sed 's/^/   /'
    elif [ -s "$INSTALL/MBSEC.txt" ]; then
      echo "== Its report line waits in $INSTALL/MBSEC.txt:"
      sed 's/^/   /' "$INSTALL/MBSEC.txt"
    fi
  else
    echo "== brandelgate did not block the unlisted program" >&2
  fi
  run_status "$SCOPE/listed-program"
  echo "== $SCOPE/listed-program ran: exit status $STATUS"
else
  echo "== The Malware Blocker needs root (it reads every new process): skipped"
fi

if [ -t 0 ]; then
  echo "== brandel keeps watching $DRIVE and reports through ostrel; drop programs there to try it"
  [ -e "$INSTALL/brandelgate" ] && echo "== brandelgate keeps judging programs started under $SCOPE."
  echo "   (the server's lines are in $SERVER_OUT). Ctrl-C stops it."
  echo "== Each decision of brandel and brandelgate from now on, as the server receives it:"
  # The follower starts after the decisions the run has shown already.
  mapfile -t shown < "$KELVARA_DEMO_DECISIONS"
  (exec {LOCK_FD}>&-; exec tail -n "+$((${#shown[@]} + 1))" -f "$KELVARA_DEMO_DECISIONS") &
  FOLLOW=$!
  if [ -n "$AGENT" ]; then wait "$AGENT" || true; else while :; do sleep 1; done; fi
fi
}
run
