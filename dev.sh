#!/usr/bin/env bash
# Kelvara developer entry point.
#   ./dev.sh run    install what is needed, build the programs the demo runs, and run it locally
#   ./dev.sh test   install what is needed, build, and run every test
#   ./dev.sh package  build what the installation package holds and the package
#   ./dev.sh deps | build
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
BUILD=${KELVARA_BUILD_DIR:-$ROOT/build}
JOBS=$(nproc)

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev qt6-base-dev xvfb xauth
  python3 clang libclang-rt-14-dev
  libssl-dev openssl
  lintian
)

deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Builds the targets given, the whole tree without one.
build() {
  local werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DKELVARA_WERROR="$werror" >/dev/null
  cmake --build "$BUILD" -j "$JOBS" ${1:+--target "$@"}
}

# The package's lintian check: any error fails it, except that files lie
# under /opt, which the installation folder implies.
lint_package() {
  lintian --fail-on error --suppress-tags dir-or-file-in-opt "$BUILD/Kelvara.deb"
}

run_tests() {
  # The installation package, which the package test installs into a private root.
  (cd "$BUILD" && cpack >/dev/null)
  # lintian runs beside the fuzz step and the suite; its outcome counts at the end.
  local lint_log="$BUILD/lintian.log"
  lint_package >"$lint_log" 2>&1 &
  local lint_pid=$!
  local status=0
  if [ -x "$ROOT/tests/fuzz/run.sh" ]; then
    "$ROOT/tests/fuzz/run.sh" || status=$?
  fi
  # Pictures of the desktop program against the running demo, beside the
  # tests: build/screenshots/ (a failure there is reported, not fatal).
  KELVARA_BUILD_DIR=$BUILD "$ROOT/gui/screenshots/take_screenshots.sh" > "$BUILD/screenshots.log" 2>&1 &
  local shots=$!
  # Every test makes its temp folders and private machine roots under a
  # folder of this run only; what still runs from there afterwards was left
  # by a test: it is named, ended and fails the run. Other runs on the
  # machine have folders of their own and are never touched.
  if [ "$status" -eq 0 ]; then
    local tmp
    tmp=$(mktemp -d /tmp/kvsuite-XXXXXX)
    # Like /tmp: tests play other users too.
    chmod 1777 "$tmp"
    TMPDIR=$tmp ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 300 || status=$?
    "$BUILD/tests/kelvara_reaper" "$tmp" || status=1
    rm -rf "$tmp"
  fi
  wait "$shots" || echo "Screenshots not all taken: see $BUILD/screenshots.log" >&2
  if ! wait "$lint_pid"; then
    echo "lintian found errors in $BUILD/Kelvara.deb:" >&2
    cat "$lint_log" >&2
    status=1
  fi
  return "$status"
}

# The installation package alone: its programs, then cpack.
package() {
  build kelvara_package
  (cd "$BUILD" && cpack > /dev/null)
  echo "The installation package: $BUILD/Kelvara.deb"
}

run_system() {
  if [ -x "$ROOT/tools/local_run.sh" ]; then
    exec "$ROOT/tools/local_run.sh" "$BUILD"
  fi
  echo "Built programs in $BUILD/bin:"
  ls "$BUILD/bin" 2>/dev/null || true
}

case "${1:-}" in
  deps) deps ;;
  build) deps; build ;;
  test) deps; build; run_tests ;;
  package) deps; package ;;
  run)
    # A run already using this build folder is left alone.
    "$ROOT/tools/local_run.sh" --check "$BUILD"
    deps
    echo "== Building the programs the demo runs (ostrel, ostrelsvc, brandel, brandelgate, brandelusb,"
    echo "   spawnmon, kvsc, ipconfig, systeminfo) in $BUILD; ./dev.sh test builds the rest and the tests"
    build kelvara_demo
    run_system ;;
  *) echo "usage: $0 run|test|package|deps|build" >&2; exit 2 ;;
esac
