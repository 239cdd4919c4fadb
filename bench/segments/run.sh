#!/usr/bin/env bash
# Segments against connections of different speeds: one file served by the fault-injecting
# server on 127.0.0.1, which holds every connection to a rate, in three scenarios:
#   equal   every connection at RATE
#   slow    every fifth connection at a tenth of RATE (the fifth, the tenth, ...)
#   stall   the third connection stops for STALL_MS after 8 MiB, then goes on
# Each scenario runs tarvel-download (adaptive segments, and with --fixed-segments), aria2c and
# axel at 5 and 10 connections, in turns, RUNS times; prints the median wall time and the median
# body bytes the server sent per command, and checks every file byte for byte.
#
#   bench/segments/run.sh [BUILD_DIR]
#
# Settings (environment): SIZE_MIB (256), RATE (bytes per second per connection, 10000000),
# RUNS (3), STALL_MS (8000), SCENARIOS ("equal slow stall"), COUNTS ("5 10"), WORK_DIR (/var/tmp).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
ours=$build/bin/tarvel-download
size_mib=${SIZE_MIB:-256}
rate=${RATE:-10000000}
runs=${RUNS:-3}
stall_ms=${STALL_MS:-8000}
scenarios=${SCENARIOS:-equal slow stall}
counts=${COUNTS:-5 10}
work_dir=${WORK_DIR:-/var/tmp}

die() { echo "run.sh: $*" >&2; exit 1; }
[ -x "$ours" ] || die "$ours is missing; build it: cmake --build $build --target tarvel-download"
for program in aria2c axel python3 cmp; do
  command -v "$program" >/dev/null || die "$program is missing; run scripts/install-deps.sh"
done

work=$(mktemp -d "$work_dir/tarvel-segments.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/tests/servers/fault_server.py" > "$work/ports" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.1; done
read -r port control < "$work/ports" || die "the fault server did not start"

control() {
  python3 - "$control" "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(sys.argv[2].encode() + b"\n")
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
print(data.decode().strip())
PY
}

size=$((size_mib * 1024 * 1024))
# The server's bytes: byte i is (i % 251) ^ ((i / 251) % 256).
python3 - "$size" "$work/expected.bin" <<'PY'
import sys
size, path = int(sys.argv[1]), sys.argv[2]
period = bytes(((i % 251) ^ ((i // 251) % 256)) for i in range(251 * 256))
with open(path, "wb") as out:
    whole, rest = divmod(size, len(period))
    for _ in range(whole):
        out.write(period)
    out.write(period[:rest])
PY

query() {
  case "$1" in
    equal) echo "size=$size&rate=$rate" ;;
    slow) echo "size=$size&rate=$rate&slowconn=5&slowrate=$((rate / 10))" ;;
    stall) echo "size=$size&rate=$rate&stallconn=3&stallafter=8388608&stallfor=$stall_ms" ;;
  esac
}

# One run: the wall time in seconds and the body bytes the server sent, on one line.
run_one() {
  local tool=$1 n=$2 url=$3 out=$work/out.bin
  rm -f "$out" "$out".* "$work"/*.aria2
  control reset > /dev/null
  local started ended
  started=$(date +%s.%N)
  case "$tool" in
    ours) "$ours" -q -s "$n" "$url" "$out" ;;
    ours-fixed) "$ours" -q --fixed-segments -s "$n" "$url" "$out" ;;
    aria2c) aria2c -q -x "$n" -s "$n" -k 1M --file-allocation=none --allow-overwrite=true \
              -d "$work" -o out.bin "$url" ;;
    axel) axel -q -n "$n" -o "$out" "$url" > /dev/null ;;
  esac
  ended=$(date +%s.%N)
  cmp -s "$out" "$work/expected.bin" || die "$tool -n $n: the file differs from the server's"
  echo "$(awk -v a="$ended" -v b="$started" 'BEGIN { printf "%.2f", a - b }') $(control bytes)"
}

median() { sort -n | awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); print v[m] }'; }

printf '%s MiB, %s bytes/s per connection, %s runs in turns; median wall time and body bytes sent\n' \
  "$size_mib" "$rate" "$runs"
printf '%-8s %-12s %6s %9s %14s\n' scenario command n "wall s" "bytes sent"
for scenario in $scenarios; do
  url="http://127.0.0.1:$port/file.bin?$(query "$scenario")"
  for n in $counts; do
    tools="ours ours-fixed aria2c axel"
    declare -A walls=() bytes=()
    for ((r = 0; r < runs; r++)); do
      for tool in $tools; do
        read -r wall sent <<< "$(run_one "$tool" "$n" "$url")"
        walls[$tool]+="$wall "
        bytes[$tool]+="$sent "
      done
    done
    for tool in $tools; do
      printf '%-8s %-12s %6s %9s %14s\n' "$scenario" "$tool" "$n" \
        "$(tr ' ' '\n' <<< "${walls[$tool]}" | grep . | median)" \
        "$(tr ' ' '\n' <<< "${bytes[$tool]}" | grep . | median)"
    done
    unset walls bytes
  done
done
