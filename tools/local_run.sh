#!/usr/bin/env bash
# Local run: brandel stand-alone in a private installation under
# build/demo, watching a demo drive folder. Drops a small unlisted program on
# the drive and shows it quarantined (the quarantine file and its report
# line). As root, also starts brandelgate judging only the programs under
# build/demo/blocker-scope (KELVARA_BLOCK_SCOPE), which brings spawnmon up as
# a kernel-driver service, and shows an unlisted program there killed at
# start (with its report line) and a listed one running. Then keeps both
# running until Ctrl-C (or stops at once when standard input is not a
# terminal).
set -euo pipefail
BUILD=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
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

checksum() { sha1sum "$1" | cut -d' ' -f1 | tr 'a-f' 'A-F'; }

# The authorized software list: one program, listed by its checksum.
printf '#!/bin/sh\necho authorized\n' > "$DEMO/authorized-tool"
printf '%s|%s|%s|%s\r\n' "$DRIVE/authorized-tool" "$(checksum "$DEMO/authorized-tool")" \
  "$(stat -c %s "$DEMO/authorized-tool")" "$(date '+%Y-%m-%d %H:%M:%S.000')" > "$INSTALL/agent_whitelist.txt"

# The Malware Blocker's corner: two programs (copies of sleep, each with its
# own bytes), the first of them listed.
SCOPE=$DEMO/blocker-scope
mkdir -p "$SCOPE"
for name in listed-program unlisted-program; do
  { cat /bin/sleep; echo "$name"; } > "$SCOPE/$name"
  chmod +x "$SCOPE/$name"
done
printf '%s|%s|%s|%s\r\n' "$SCOPE/listed-program" "$(checksum "$SCOPE/listed-program")" \
  "$(stat -c %s "$SCOPE/listed-program")" "$(date '+%Y-%m-%d %H:%M:%S.000')" >> "$INSTALL/agent_whitelist.txt"

echo "== Starting brandel in $INSTALL (stand-alone, watching $DRIVE)"
(cd "$INSTALL" && exec ./brandel) &
BRANDEL=$!
BLOCKER=
stop() {
  kill -TERM "$BRANDEL" 2>/dev/null || true
  wait "$BRANDEL" 2>/dev/null || true
  echo "== brandel stopped"
  if [ -n "$BLOCKER" ]; then
    kill -TERM "$BLOCKER" 2>/dev/null || true
    wait "$BLOCKER" 2>/dev/null || true
    echo "== brandelgate stopped; the spawnmon service is gone:"
    "$INSTALL/kvsc" query spawnmon 2>&1 | sed 's/^/   /' || true
  fi
}
trap 'stop; exit 0' INT TERM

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

sleep 1
cp "$DEMO/authorized-tool" "$DRIVE/authorized-tool"
echo "== Dropping an unlisted program: $DRIVE/unlisted-program"
if drop_until_gone "$DRIVE/unlisted-program" '#!/bin/sh\necho not on the list\n'; then
  echo "== It was quarantined:"
  for f in "$QUARANTINE"/KVMSB_*; do
    printf '   %s, header: ' "$f"
    head -c 300 "$f" | tr '\0' '\n' | head -1
  done
  sleep 0.5
  echo "== Report line in $INSTALL/MSEC.txt:"
  sed 's/^/   /' "$INSTALL/MSEC.txt" 2>/dev/null || echo "   (kept in memory until brandel stops)"
else
  echo "== brandel did not quarantine the program" >&2
fi
echo "== The listed program stays: $(ls "$DRIVE")"

# Runs a program for a second; its exit status (137: killed by SIGKILL).
run_status() { "$1" 1 && echo 0 || echo $?; }

if [ "$(id -u)" = 0 ]; then
  echo "== Starting brandelgate in $INSTALL, judging only programs under $SCOPE"
  (cd "$INSTALL" && KELVARA_BLOCK_SCOPE="$SCOPE" exec ./brandelgate) &
  BLOCKER=$!
  status=0
  for _ in $(seq 1 30); do
    status=$(run_status "$SCOPE/unlisted-program" 2>/dev/null)
    [ "$status" = 137 ] && break
  done
  if [ "$status" = 137 ]; then
    echo "== $SCOPE/unlisted-program was killed at start (exit status 137)"
    "$INSTALL/kvsc" query spawnmon | sed 's/^/   /'
    sleep 0.5
    echo "== Report line in $INSTALL/MBSEC.txt (no agent linked):"
    sed 's/^/   /' "$INSTALL/MBSEC.txt" 2>/dev/null || echo "   (none yet)"
  else
    echo "== brandelgate did not block the unlisted program" >&2
  fi
  echo "== $SCOPE/listed-program ran: exit status $(run_status "$SCOPE/listed-program")"
else
  echo "== The Malware Blocker needs root (it reads every new process): skipped"
fi

if [ -t 0 ]; then
  echo "== brandel keeps watching $DRIVE; drop programs there to try it."
  [ -n "$BLOCKER" ] && echo "== brandelgate keeps judging programs started under $SCOPE."
  echo "== Ctrl-C stops them."
  wait "$BRANDEL" || true
else
  stop
fi
