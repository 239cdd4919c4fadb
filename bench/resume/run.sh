#!/usr/bin/env bash
# Kill-and-resume run: one large random file served by nginx on 127.0.0.1; tarvel-download is
# interrupted with SIGINT (or, with KILL=9, killed with SIGKILL) at seeded random moments spread
# over the download and started again each time, then left to finish. Checks the final file
# against the source (SHA-256) and that the bytes received in total stay under 1.1 times the file
# size: as the downloader reports them, or after SIGKILL, when a killed run reports nothing, as
# nginx sent them. See README.md.
#
#   bench/resume/run.sh [BUILD_DIR]
#
# Settings (environment): SIZE_MIB (default 500), INTERRUPTIONS (20), SEED (1), SEGMENTS (5),
# BATCH_SIZE (8192), RATE (nginx limit_rate per connection, e.g. 4m; default 0 = full speed),
# KILL (empty: SIGINT; 9: SIGKILL), WORK_DIR (/var/tmp), RUN_TIMEOUT (seconds one run may take,
# 600).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/../lib/nginx.sh"
build=${1:-$root/build}
ours=$build/bin/tarvel-download
size_mib=${SIZE_MIB:-500}
interruptions=${INTERRUPTIONS:-20}
seed=${SEED:-1}
segments=${SEGMENTS:-5}
batch=${BATCH_SIZE:-8192}
rate=${RATE:-0}
work_dir=${WORK_DIR:-/var/tmp}
run_timeout=${RUN_TIMEOUT:-600}
case "${KILL:-}" in
  "") signal=INT stopped_status=130 ;;
  9 | KILL | SIGKILL) signal=KILL stopped_status=137 ;;
  *) echo "run.sh: KILL takes 9 (SIGKILL) or nothing (SIGINT), not \"$KILL\"" >&2; exit 1 ;;
esac

die() { echo "run.sh: $*" >&2; exit 1; }
[ -x "$ours" ] || die "$ours is missing; build it: cmake --build $build --target tarvel-download"
for program in nginx curl python3 sha256sum; do
  command -v "$program" >/dev/null || die "$program is missing; run scripts/install-deps.sh"
done

work=$(mktemp -d "$work_dir/tarvel-resume.XXXXXX")
cli_pid=
cleanup() {
  if [ -n "$cli_pid" ]; then kill -KILL "$cli_pid" 2>/dev/null || true; fi
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

size=$((size_mib * 1024 * 1024))
echo "Preparing a ${size_mib} MiB random file ..."
mkdir -p "$work/www" "$work/out"
head -c "$size" /dev/urandom > "$work/www/file.bin"
source_sha=$(sha256sum "$work/www/file.bin" | cut -d' ' -f1)

# A rate-limited nginx still hands the socket up to 2 MiB at once and then pauses (its default
# sendfile chunk): the client gets each connection's bytes in bursts, unlike a slow link, and a
# kill lands on megabytes that no checkpoint could have counted yet. Small chunks make the limit
# a steady flow, as a slow network gives it.
chunk=
[ "$rate" = 0 ] || chunk="sendfile_max_chunk 64k;"
# The access log holds what nginx sent for every request, also for those the client broke off.
start_nginx "$work/nginx" "$work/www" "log_format sent '\$status \$body_bytes_sent \"\$http_range\" \$request_time';
  access_log $work/nginx/access.log sent;
  limit_rate $rate;
  $chunk" || die "nginx did not start"
url="http://127.0.0.1:$nginx_port/file.bin"
out=$work/out/file.bin
state=$out.tarvel-resume
cat "$work/www/file.bin" > /dev/null
# Only the downloader's requests count.
: > "$work/nginx/access.log"

# Bytes the saved state counts as done (0 without a state). After SIGKILL it is the last
# checkpoint the run took. (Sums are printed with %.0f: awk's %d stops at 2^31 - 1.)
saved_bytes() {
  if [ -f "$state" ]; then
    awk -F= '$1 == "BytesProceed" { s += $2 } END { printf "%.0f\n", s }' "$state"
  else
    echo 0
  fi
}

# Bytes process $1 has written so far (its file data, plus a few bytes of messages).
written_bytes() {
  local key value
  while read -r key value; do
    if [ "$key" = wchar: ]; then echo "$value"; return; fi
  done < "/proc/$1/io" 2>/dev/null
  echo 0
}

now() { date +%s.%N; }

# The moments: progress points drawn at random, one in each of INTERRUPTIONS equal slices of the
# first 95 % of the file, so that they spread over the whole download and the last run still
# has something left to fetch.
RANDOM=$seed
targets=()
for ((i = 0; i < interruptions; i++)); do
  u=$(( (RANDOM << 15) | RANDOM ))
  targets+=("$(awk -v s="$size" -v i="$i" -v n="$interruptions" -v u="$u" \
    'BEGIN { printf "%.0f\n", int(s * 0.95 * (i + u / 1073741824) / n) }')")
done

printf '\n%s MiB from nginx on 127.0.0.1 (limit_rate %s), %d segments, batch %s, seed %s, SIG%s\n' \
  "$size_mib" "$rate" "$segments" "$batch" "$seed" "$signal"
printf '%3s %12s %12s %12s %8s\n' run "target" "at signal" "saved after" "stop s"
started=$(now)
interrupted=0
longest_stop=0
previous_saved=0
run=0
while :; do
  run=$((run + 1))
  before=$(saved_bytes)
  target=
  if [ "$interrupted" -lt "$interruptions" ]; then target=${targets[$interrupted]}; fi
  "$ours" -q --stats -s "$segments" -b "$batch" "$url" "$out" 2>> "$work/cli.log" &
  cli_pid=$!
  run_start=$(now)
  signalled=
  at_signal=
  while kill -0 "$cli_pid" 2>/dev/null; do
    if [ -n "$target" ] && [ -z "$signalled" ]; then
      # Not before the run has written file data: by then it has its signal handler, and a
      # SIGINT is a request to stop rather than the end of the process.
      written=$(written_bytes "$cli_pid")
      progress=$((before + written))
      # A run may end by itself just before: then it is no interruption.
      if [ "$written" -gt 0 ] && [ "$progress" -ge "$target" ] &&
        kill -"$signal" "$cli_pid" 2>/dev/null; then
        signalled=$(now)
        at_signal=$progress
      fi
    fi
    if awk -v a="$(now)" -v b="$run_start" -v t="$run_timeout" 'BEGIN { exit !(a - b > t) }'; then
      tail -5 "$work/cli.log" >&2
      die "run $run did not end within $run_timeout s"
    fi
    sleep 0.01
  done
  status=0
  wait "$cli_pid" || status=$?
  cli_pid=
  ended=$(now)
  if [ -n "$signalled" ] && [ "$status" -eq "$stopped_status" ]; then
    interrupted=$((interrupted + 1))
    saved=$(saved_bytes)
    stop=$(awk -v a="$ended" -v b="$signalled" 'BEGIN { printf "%.2f", a - b }')
    longest_stop=$(awk -v a="$stop" -v b="$longest_stop" 'BEGIN { print (a > b) ? a : b }')
    printf '%3d %12d %12d %12d %8s\n' "$run" "$target" "$at_signal" "$saved" "$stop"
    [ "$saved" -ge "$previous_saved" ] ||
      die "run $run saved $saved bytes, fewer than the $previous_saved saved before"
    previous_saved=$saved
    continue
  fi
  [ "$status" -eq 0 ] || { tail -5 "$work/cli.log" >&2; die "run $run ended with status $status"; }
  printf '%3d %12s %12s %12s %8s  (completed)\n' "$run" - - - -
  break
done
wall=$(awk -v a="$(now)" -v b="$started" 'BEGIN { printf "%.1f", a - b }')

# nginx writes a request's line when the request ends; stopping it ends them all.
stop_nginx
# Requests without a range are the resource-facts requests, one per run, which read only the
# headers and close; what nginx pushed into the socket before the close counts all the same.
read -r requests fetched full full_bytes <<< "$(awk '{ n++; s += $2; if ($1 == 200) { f++; fb += $2 } }
  END { printf "%d %.0f %d %.0f\n", n, s, f, fb }' "$work/nginx/access.log")"
sent_ratio=$(awk -v f="$fetched" -v s="$size" 'BEGIN { printf "%.4f", f / s }')
# Every run reports with --stats what its client library received: headers and data, also data
# it dropped because the run stopped.
read -r reports received <<< "$(awk '/received [0-9]+ bytes from the network/ {
  for (i = 1; i < NF; i++) if ($i == "received") { n++; s += $(i + 1) } }
  END { printf "%d %.0f\n", n, s }' "$work/cli.log")"
ratio=$(awk -v f="$received" -v s="$size" 'BEGIN { printf "%.4f", f / s }')
final_sha=$(sha256sum "$out" | cut -d' ' -f1)
check=failed
[ "$final_sha" = "$source_sha" ] && check=ok
[ -e "$state" ] && check="failed (the state file is left)"
# A state being written when its run was killed leaves its temporary file behind.
leftovers=$(find "$work/out" -name '*.tarvel-resume.*.tmp' | wc -l)
# A killed run cannot tell what it received: then what nginx sent is the count that is checked,
# which is more (it also holds what sat in the socket buffers of every killed run).
checked_ratio=$ratio
checked_count="bytes received"
expected_reports=$run
if [ "$signal" = KILL ]; then
  checked_ratio=$sent_ratio
  checked_count="bytes sent by nginx"
  expected_reports=1
fi

printf '\n'
printf '%-24s %s\n' "interruptions" "$interrupted of $interruptions (SIG$signal), then one run to the end"
printf '%-24s %s\n' "requests" "$requests ($full without a range)"
printf '%-24s %s\n' "file size" "$size bytes"
printf '%-24s %s (%s runs reported)\n' "bytes received (client)" "$received" "$reports"
printf '%-24s %s\n' "ratio" "$ratio"
printf '%-24s %s (%s by requests without a range; ratio %s)\n' "bytes sent (nginx)" "$fetched" \
  "$full_bytes" "$sent_ratio"
printf '%-24s %s (%s; limit 1.1)\n' "checked ratio" "$checked_ratio" "$checked_count"
printf '%-24s %s\n' "longest stop" "$longest_stop s after SIG$signal"
printf '%-24s %s\n' "final check (SHA-256)" "$check"
printf '%-24s %s\n' "temporary states left" "$leftovers"
printf '%-24s %s s\n' "wall time" "$wall"
[ "$interrupted" -eq "$interruptions" ] || die "only $interrupted interruptions took place"
[ "$check" = ok ] || die "the final file differs from the source"
[ "$reports" -eq "$expected_reports" ] ||
  die "$reports runs reported the bytes they received, not $expected_reports"
awk -v r="$checked_ratio" 'BEGIN { exit !(r < 1.1) }' ||
  die "$checked_count: $checked_ratio times the file size"
