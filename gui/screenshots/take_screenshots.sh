#!/usr/bin/env bash
# Pictures of every view, dialog and box of the desktop program at work:
# starts the local run (tools/local_run.sh, under a pseudo-terminal so that
# it keeps running), waits until it is up, runs kelvara_screenshots in its
# installation directory under a virtual X server, and stops the run with
# Ctrl-C. The pictures go to <build>/screenshots/ (the run's output to
# demo.log there). Needs xvfb-run and script (util-linux).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(cd "${KELVARA_BUILD_DIR:-build}" && pwd)
OUT=$BUILD/screenshots
[ -x "$BUILD/bin/kelvara_screenshots" ] || cmake --build "$BUILD" -j3
rm -rf "$OUT"
mkdir -p "$OUT"
LOG=$OUT/demo.log

# A job started in the background ignores Ctrl-C, and so would the run's
# trap: it gets the default back.
env --default-signal=INT script -qfec "tools/local_run.sh '$BUILD'" /dev/null > "$LOG" 2>&1 &
SCRIPT=$!
descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}
stop_demo() {
  # Ctrl-C as the terminal gives it: SIGINT to the run's process group (the
  # group leader under script on the pseudo-terminal), whose trap stops what
  # the run started.
  local pid
  for pid in $(descendants "$SCRIPT"); do
    if [ "$(ps -o pgid= -p "$pid" | tr -d ' ')" = "$pid" ] && [ "$(ps -o comm= -p "$pid")" != script ]; then
      kill -INT -- "-$pid" 2>/dev/null || true
    fi
  done
  for _ in $(seq 1 600); do kill -0 "$SCRIPT" 2>/dev/null || break; sleep 0.1; done
  kill -TERM "$SCRIPT" 2>/dev/null || true
  wait "$SCRIPT" 2>/dev/null || true
  # Whatever of this run's own installation still runs (exact paths only).
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in
      "$BUILD/demo/Orvane/TallowmereAgent/"*) kill -TERM "${p#/proc/}" 2>/dev/null || true ;;
    esac
  done
}
trap stop_demo EXIT

# Up once it says it keeps watching (after its own demonstration).
up=
for _ in $(seq 1 3000); do
  grep -q 'keeps watching' "$LOG" && { up=1; break; }
  kill -0 "$SCRIPT" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$up" ]; then
  echo "take_screenshots: the local run did not come up (see $LOG)" >&2
  exit 1
fi

DEMO=$BUILD/demo
status=0
(
  cd "$DEMO/Orvane/TallowmereAgent"
  KELVARA_SYSROOT=$DEMO/sysroot KELVARA_DRIVES="C=$DEMO/drive-c:fixed" KELVARA_BLOCK_SCOPE=$DEMO/blocker-scope \
    xvfb-run -a -s "-screen 0 1280x800x24" "$BUILD/bin/kelvara_screenshots" "$OUT"
) || status=$?
ls -1 "$OUT"/*.png
exit "$status"
