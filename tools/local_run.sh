#!/usr/bin/env bash
# Local run: brandel stand-alone in a private installation under
# build/demo, watching a demo drive folder. Drops a small unlisted program on
# the drive and shows it quarantined (the quarantine file and its report
# line), then keeps brandel running until Ctrl-C (or stops at once when
# standard input is not a terminal).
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

echo "== Starting brandel in $INSTALL (stand-alone, watching $DRIVE)"
(cd "$INSTALL" && exec ./brandel) &
BRANDEL=$!
stop() {
  kill -TERM "$BRANDEL" 2>/dev/null || true
  wait "$BRANDEL" 2>/dev/null || true
  echo "== brandel stopped"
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

if [ -t 0 ]; then
  echo "== brandel keeps watching $DRIVE; drop programs there to try it. Ctrl-C stops it."
  wait "$BRANDEL" || true
else
  stop
fi
