#!/usr/bin/env bash
# Memory and leak run: one large download (1 GiB by default) by tarvel-download from nginx on
# 127.0.0.1, three ways: under LeakSanitizer (an AddressSanitizer build), under heaptrack (a
# Release build, with a small download beside it to show what grows with the size), and plainly,
# with its resident memory sampled as the download proceeds. Every file is checked (SHA-256).
# See README.md.
#
#   bench/memory/run.sh RELEASE_BUILD ASAN_BUILD
#
# Settings (environment): SIZE_MIB (default 1024), SMALL_MIB (64), SEGMENTS (5),
# BATCH_SIZE (8192), WORK_DIR (/var/tmp; it needs twice SIZE_MIB free).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/nginx.sh"
die() { echo "run.sh: $*" >&2; exit 1; }
[ $# -eq 2 ] || die "usage: bench/memory/run.sh RELEASE_BUILD ASAN_BUILD"
release=$1/bin/tarvel-download
asan=$2/bin/tarvel-download
size_mib=${SIZE_MIB:-1024}
small_mib=${SMALL_MIB:-64}
segments=${SEGMENTS:-5}
batch=${BATCH_SIZE:-8192}
work_dir=${WORK_DIR:-/var/tmp}

for program in nginx curl python3 sha256sum heaptrack heaptrack_print pgrep /usr/bin/time; do
  command -v "$program" >/dev/null || die "$program is missing; run scripts/install-deps.sh"
done
[ -x "$release" ] || die "$release is missing; build it: cmake --build $1 --target tarvel-download"
[ -x "$asan" ] || die "$asan is missing; build it: cmake --build $2 --target tarvel-download"
grep -q '^TARVEL_SANITIZE:STRING=address$' "$2/CMakeCache.txt" 2>/dev/null ||
  die "$2 is not an AddressSanitizer build (-DTARVEL_SANITIZE=address)"

work=$(mktemp -d "$work_dir/tarvel-memory.XXXXXX")
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

echo "Preparing random files of ${size_mib} MiB and ${small_mib} MiB ..."
mkdir -p "$work/www" "$work/out"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/large.bin"
head -c "$((small_mib * 1024 * 1024))" /dev/urandom > "$work/www/small.bin"
declare -A source_sha=(
  [large]=$(sha256sum "$work/www/large.bin" | cut -d' ' -f1)
  [small]=$(sha256sum "$work/www/small.bin" | cut -d' ' -f1)
)
start_nginx "$work/nginx" "$work/www" || die "nginx did not start"
cat "$work/www/large.bin" "$work/www/small.bin" > /dev/null

# Downloads file $2 (large or small) with program $1 and checks it; the rest of the arguments,
# if any, go in front of the program (a tool that runs it).
download() {
  local program=$1 name=$2
  shift 2
  local out=$work/out/$name.bin
  rm -f "$out"
  "$@" "$program" -q -s "$segments" -b "$batch" "http://127.0.0.1:$nginx_port/$name.bin" "$out" ||
    die "the download of $name.bin failed"
  [ "$(sha256sum "$out" | cut -d' ' -f1)" = "${source_sha[$name]}" ] ||
    die "$name.bin differs from the source"
  rm -f "$out"
}

# The figure after "$1: " in heaptrack_print's report (in $report).
value() { sed -n "s/^$1: \([^ ]*\).*/\1/p" <<< "$report"; }

# heaptrack_print's sizes ("1.66M", "3.46K", "512B") in bytes; its units are powers of 1000.
to_bytes() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = substr(v, length(v));
    m = (u == "K") ? 1e3 : (u == "M") ? 1e6 : (u == "G") ? 1e9 : 1;
    printf "%d\n", n * m }'
}

printf '\n%s MiB (and %s MiB) from nginx on 127.0.0.1, %d segments, batch %s\n' \
  "$size_mib" "$small_mib" "$segments" "$batch"

# 1. LeakSanitizer: reports every block unreachable at the end of the process; any report, or
# any other sanitizer error, fails the run.
echo
echo "LeakSanitizer (AddressSanitizer build)"
started=$(date +%s.%N)
ASAN_OPTIONS=detect_leaks=1:exitcode=99 download "$asan" large 2> "$work/lsan.log" ||
  { cat "$work/lsan.log" >&2; die "the AddressSanitizer run failed"; }
if grep -q 'ERROR: \(LeakSanitizer\|AddressSanitizer\)' "$work/lsan.log"; then
  cat "$work/lsan.log" >&2
  die "the sanitizers reported errors"
fi
printf '  %-34s %s\n' "result" "no leak, no error" \
  "wall time" "$(awk -v a="$(date +%s.%N)" -v b="$started" 'BEGIN { printf "%.1f s", a - b }')"

# 2. heaptrack: every allocation of a small and of the large download. Nothing may grow with the
# size: not the peak of the heap, not what is left unfreed at the end.
echo
echo "heaptrack (Release build)"
printf '  %-10s %14s %16s %14s %18s\n' download allocations "peak heap" "peak RSS" "not freed at end"
declare -A peak_heap=() not_freed=()
for name in small large; do
  download "$release" "$name" heaptrack -o "$work/heaptrack-$name" > "$work/heaptrack-output-$name.txt" 2>&1
  report=$(heaptrack_print -f "$work"/heaptrack-"$name".*z* 2>/dev/null)
  calls=$(value "calls to allocation functions")
  heap=$(value "peak heap memory consumption")
  rss=$(value "peak RSS (including heaptrack overhead)")
  leaked=$(value "total memory leaked")
  peak_heap[$name]=$(to_bytes "$heap")
  not_freed[$name]=$(to_bytes "$leaked")
  printf '  %-10s %14s %16s %14s %18s\n' "$name.bin" "$calls" "$heap" "$rss" "$leaked"
done
# Blocks left at the end are one-time records (thread-local blocks of the thread stacks the C
# library keeps for reuse, registered window classes, the synchronizer's window): the same for
# any size. Thread timing may change them by a few hundred bytes.
[ "${peak_heap[large]}" -le $((peak_heap[small] + 1000000)) ] ||
  die "the peak heap grew with the size: ${peak_heap[small]} -> ${peak_heap[large]} bytes"
[ "${not_freed[large]}" -le $((not_freed[small] + 2000)) ] ||
  die "more was left unfreed by the large download: ${not_freed[small]} -> ${not_freed[large]} bytes"

# 3. Resident memory of a plain run, sampled every 20 ms together with its progress (the bytes it
# has written, wchar of /proc/PID/io): flat once the segments are running.
echo
echo "Resident memory during the download (Release build, no tool)"
out=$work/out/large.bin
rm -f "$out"
/usr/bin/time -f "%M" -o "$work/time.txt" \
  "$release" -q -s "$segments" -b "$batch" "http://127.0.0.1:$nginx_port/large.bin" "$out" &
timer=$!
sleep 0.05
cli=$(pgrep -P "$timer" -x tarvel-download || true)
total=$((size_mib * 1024 * 1024))
: > "$work/samples.txt"
while [ -n "$cli" ] && kill -0 "$cli" 2>/dev/null; do
  rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$cli/status" 2>/dev/null || true)
  written=$(awk '$1 == "wchar:" { print $2 }' "/proc/$cli/io" 2>/dev/null || true)
  [ -n "$rss" ] && [ -n "$written" ] && echo "$written $rss" >> "$work/samples.txt"
  sleep 0.02
done
wait "$timer" || die "the plain download failed"
[ "$(sha256sum "$out" | cut -d' ' -f1)" = "${source_sha[large]}" ] || die "large.bin differs"
rm -f "$out"
peak_kib=$(cat "$work/time.txt")
# The resident memory when the download had reached 10, 25, 50, 75 and 90 per cent, and the
# largest seen from 10 per cent on.
read -r -a marks <<< "$(awk -v t="$total" '
  BEGIN { split("10 25 50 75 90", p, " "); k = 1 }
  { while (k <= 5 && $1 >= t * p[k] / 100) { r[k] = $2; k++ }
    if ($1 >= t * 0.10 && $2 > m) m = $2 }
  END { for (i = 1; i <= 5; i++) printf "%s ", (i in r) ? r[i] : "-"; printf "%s %d\n", m, NR }' \
  "$work/samples.txt")"
printf '  %-34s %s\n' "samples" "${marks[6]}"
printf '  %-34s %s KiB\n' "at 10 / 25 / 50 / 75 / 90 %" \
  "${marks[0]} / ${marks[1]} / ${marks[2]} / ${marks[3]} / ${marks[4]}"
printf '  %-34s %s KiB\n' "largest from 10 % on" "${marks[5]}" "peak of the process" "$peak_kib"
[ "${marks[0]}" != - ] || die "too few samples to tell; is the download too short?"
[ "${marks[5]}" -le $((marks[0] + 4096)) ] ||
  die "resident memory grew by more than 4 MiB after 10 per cent"
echo
echo "All checks passed."
