#!/usr/bin/env bash
# Pictures of each view of the desktop program, taken under a virtual X
# server: build/screenshots/{status,quarantine,asl_editor,authorized_updaters}.png
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${KELVARA_BUILD_DIR:-build}
cmake --build "$BUILD" -j3 --target kelvara_screenshots
mkdir -p "$BUILD/screenshots"
xvfb-run -a -s "-screen 0 1280x800x24" "$BUILD/bin/kelvara_screenshots" "$BUILD/screenshots"
ls -1 "$BUILD/screenshots"
