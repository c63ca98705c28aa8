#!/usr/bin/env bash
# Builds the messaging fuzz target with clang and libFuzzer in build-fuzz/
# and runs it for a bounded time; any finding fails the run.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${KELVARA_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECONDS_TOTAL=${KELVARA_FUZZ_SECONDS:-60}

SAN="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" \
  -DKELVARA_FUZZ=ON -DKELVARA_BUILD_GUI=OFF -DKELVARA_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target messaging_packet_fuzz agent_dispatch_fuzz -j "${KELVARA_FUZZ_JOBS:-$(nproc)}"

WORK="$BUILD/fuzz-run"
rm -rf "$WORK"
mkdir -p "$WORK/corpus"
# Seeds: a few hand-made packets for each path.
python3 - "$WORK/corpus" <<'PY'
import struct, sys, zlib, os
out = sys.argv[1]
def pkt(t, body): return struct.pack("<Ii", t, len(body)) + body
msg = pkt(11, struct.pack("<dihhHHiH6x", 0.0, 5, 0, 0, 0, 0, 0, 4) + b"hello\0\0\0" + b"\1\0\0\0")
status = pkt(20, struct.pack("<diI", 0.0, 1, 7) + b"s" * 7 + b"\0" * 7 + struct.pack("<H", 2) + b"cc")
accept = pkt(1, b"name".ljust(64, b"\0") + b"\1")
comp = zlib.compress(msg + status, 1)
seeds = {
    "stream": b"\0" + msg + status + accept + pkt(5, b"\1\0\0\0"),
    "compressed": b"\1" + struct.pack("<ii", len(comp), len(msg + status)) + comp,
    "inner": b"\2" + msg + accept + pkt(30, b"\0" * 8),
}
for name, data in seeds.items():
    open(os.path.join(out, name), "wb").write(data)
PY
cd "$WORK"
# Leaks are not findings here: the client keeps its context for the process.
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$BUILD/fuzz/messaging_packet_fuzz" -max_total_time="$SECONDS_TOTAL" -max_len=65536 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus 2> "$WORK/fuzz.log" || {
    tail -60 "$WORK/fuzz.log"
    echo "fuzzing found a problem; see $WORK" >&2
    exit 1
  }
grep -E "stat::number_of_executed_units|Done" "$WORK/fuzz.log" || true

# The agent's dispatcher and report builders.
mkdir -p "$WORK/agent-corpus"
printf '\0009|7|3' > "$WORK/agent-corpus/heartbeat"
printf '\0011|5|0|10.0.0.1|42|u|00|0' > "$WORK/agent-corpus/register"
printf '\001113|1|2|2|/a|/b' > "$WORK/agent-corpus/held"
printf '\0022026-01-01 00:00:00.000|/a/b.exe|W|C|1|AA|NOT_QUARANTINED|NONE|0|END_MSG|' > "$WORK/agent-corpus/sentry"
printf '\003USB_DRIVE_INSERTED|T|1|/m|/m/a|W|C|1|AA|' > "$WORK/agent-corpus/usb"
printf '\0042|NO_PATH|1|T|PATH_KNOWN|1|/x|AA|T|' > "$WORK/agent-corpus/blocker"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$BUILD/fuzz/agent_dispatch_fuzz" -max_total_time="$SECONDS_TOTAL" -max_len=65536 -rss_limit_mb=2048 \
  -print_final_stats=1 "$WORK/agent-corpus" 2> "$WORK/agent-fuzz.log" || {
    tail -60 "$WORK/agent-fuzz.log"
    echo "fuzzing the agent's dispatcher found a problem; see $WORK" >&2
    exit 1
  }
grep -E "stat::number_of_executed_units|Done" "$WORK/agent-fuzz.log" || true
echo "fuzz: no findings in ${SECONDS_TOTAL}s per target"
