#!/usr/bin/env bash
# tarvel-download.exe under Wine, stopped as a user stops it: Ctrl-C in its terminal, which
# reaches Wine as SIGINT and the program as the console's CTRL_C_EVENT. The run ends with 130 and
# keeps its state; the next run continues it, and the file is the fault server's content byte for
# byte. (A console break sent from another Windows program, GenerateConsoleCtrlEvent, does not
# reach a process under Wine without a display: Wine fails the call.)
#   ctrl_c_resume_test.sh WINE64 PROGRAM      with TARVEL_TEST_FAULT_PORT set (test-windows.sh)
set -euo pipefail
wine64=$1
program=$2
port=${TARVEL_TEST_FAULT_PORT:?TARVEL_TEST_FAULT_PORT is not set: run the tests with scripts/test-windows.sh}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; for f in "$work"/*.txt; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }

size=3000000
url="http://127.0.0.1:$port/ctrl-c.bin?size=$size&rate=200000&validators=1"
output=$work/stop.bin
state=$output.tarvel-resume
windows_output="Z:${output//\//\\}"

"$wine64" "$program" -s 3 --progress lines "$url" "$windows_output" >"$work/first.txt" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  [ -e "$state" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -e "$state" ] || fail "no checkpoint was written"
sleep 0.3
started=$(date +%s%N)
kill -INT "$pid"
code=0
wait "$pid" || code=$?
echo "the stop took $(( ($(date +%s%N) - started) / 1000000 )) ms"
[ "$code" -eq 130 ] || fail "the stopped run ended with $code, not 130"
grep -q "interrupted: stopping" "$work/first.txt" || fail "no stop message"
[ -e "$state" ] || fail "the stopped run left no state"

code=0
"$wine64" "$program" -s 3 --progress lines "$url" "$windows_output" >"$work/second.txt" 2>&1 || code=$?
[ "$code" -eq 0 ] || fail "the second run ended with $code"
grep -q "continuing: " "$work/second.txt" || fail "the second run did not continue the first"
[ ! -e "$state" ] || fail "the finished run left its state"
python3 - "$output" "$size" <<'PY' || fail "the file is not the server's content"
import sys
data = open(sys.argv[1], "rb").read()
size = int(sys.argv[2])
expected = bytes(((i % 251) ^ ((i // 251) % 256)) for i in range(size))
sys.exit(0 if data == expected else 1)
PY
echo "the file is whole: $size bytes"
