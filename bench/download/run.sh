#!/usr/bin/env bash
# Download benchmark: one large random file served by nginx on 127.0.0.1, fetched by our
# tarvel-download and by other downloaders, to a tmpfs folder and to a disk folder. Prints wall
# time, CPU time and peak memory of each run, and each tool's wall and CPU time as a ratio to
# curl's and to aria2c's. See README.md.
#
#   bench/download/run.sh [BUILD_DIR]
#
# Settings (environment): SIZE_MIB (default 1024), ROUNDS (3), TARGETS ("tmpfs disk"),
# TMPFS_DIR (/dev/shm), DISK_DIR (/var/tmp), TOOLS (all of: ours ours-8k ours-64k curl wget aria2c
# axel).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/../lib/nginx.sh"
build=${1:-$root/build}
ours=$build/bin/tarvel-download
size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-3}
targets=${TARGETS:-"tmpfs disk"}
tmpfs_dir=${TMPFS_DIR:-/dev/shm}
disk_dir=${DISK_DIR:-/var/tmp}
tools=${TOOLS:-"ours ours-8k ours-64k curl wget aria2c axel"}

die() { echo "run.sh: $*" >&2; exit 1; }
[ -x "$ours" ] || die "$ours is missing; build it: cmake --build $build --target tarvel-download"
for program in nginx curl wget aria2c axel /usr/bin/time python3 cmp; do
  command -v "$program" >/dev/null || die "$program is missing; run scripts/install-deps.sh"
done
[ "$(stat -f -c %T "$tmpfs_dir")" = tmpfs ] || die "$tmpfs_dir is not a tmpfs folder"
[ "$(stat -f -c %T "$disk_dir")" != tmpfs ] || die "$disk_dir is a tmpfs folder, not a disk"

work=$(mktemp -d "$disk_dir/tarvel-bench.XXXXXX")
cleanup() {
  stop_nginx
  rm -rf "$work" "$tmpfs_dir"/tarvel-bench-out.*
}
trap cleanup EXIT

echo "Preparing a ${size_mib} MiB random file ..."
mkdir -p "$work/www"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/file.bin"

start_nginx "$work/nginx" "$work/www" || die "nginx did not start"
url="http://127.0.0.1:$nginx_port/file.bin"
# The served file is read once, so that every tool finds it in the page cache.
cat "$work/www/file.bin" > /dev/null

# One download into $2 by tool $1; prints "wall cpu peak_kib".
run_tool() {
  local tool=$1 out=$2 timing=$work/time.txt
  local -a command
  case $tool in
    ours)     command=("$ours" -q "$url" "$out") ;;
    ours-8k)  command=("$ours" -q -s 5 -b 8192 "$url" "$out") ;;
    ours-64k) command=("$ours" -q -s 5 -b 65536 "$url" "$out") ;;
    curl)     command=(curl -s -o "$out" "$url") ;;
    wget)     command=(wget -q -O "$out" "$url") ;;
    aria2c)   command=(aria2c -q -x5 -s5 --allow-overwrite=true --file-allocation=none
                       --console-log-level=error -d "$(dirname "$out")" -o "$(basename "$out")" "$url") ;;
    axel)     command=(axel -q -n5 -o "$out" "$url") ;;
    *) die "unknown tool $tool" ;;
  esac
  rm -f "$out" "$out".*
  /usr/bin/time -f "%e %U %S %M" -o "$timing" "${command[@]}" > /dev/null 2>&1 ||
    die "$tool failed: ${command[*]}"
  cmp -s "$work/www/file.bin" "$out" || die "$tool wrote a file that differs from the source"
  rm -f "$out" "$out".*
  # Written data goes to the page cache; settle it before the next run so that one tool's
  # write-back does not slow the next one down.
  sync
  awk '{ printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }' "$timing"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The median of a space-separated list; empty for an empty list.
median_of() { tr ' ' '\n' <<< "${1:-}" | grep . | median || true; }

printf '\n%s MiB from nginx on 127.0.0.1, %s rounds, tools alternating within each round\n' \
  "$size_mib" "$rounds"
printf '%s\n' "machine: $(nproc) cores, $(uname -r); medians of wall and CPU time, largest peak RSS"
for target in $targets; do
  case $target in
    tmpfs) dir=$(mktemp -d "$tmpfs_dir/tarvel-bench-out.XXXXXX") ;;
    disk)  dir=$work/out; mkdir -p "$dir" ;;
    *) die "unknown target $target" ;;
  esac
  declare -A walls=() cpus=() peaks=()
  read -r -a order <<< "$tools"
  for round in $(seq "$rounds"); do
    for tool in "${order[@]}"; do
      result=$(run_tool "$tool" "$dir/file.bin")
      read -r wall cpu peak <<< "$result"
      walls[$tool]+="$wall "
      cpus[$tool]+="$cpu "
      [ "${peaks[$tool]:-0}" -ge "$peak" ] || peaks[$tool]=$peak
      printf '  %-6s round %d  %-9s %7.2f s wall %7.2f s CPU %8d KiB\n' \
        "$target" "$round" "$tool" "$wall" "$cpu" "$peak" >&2
    done
    # Alternate: the next round runs the tools in the opposite order.
    for ((i = 0, j = ${#order[@]} - 1; i < j; i++, j--)); do
      t=${order[i]}; order[i]=${order[j]}; order[j]=$t
    done
  done

  # Ratios to the two references, when they ran: below 1 is faster (or cheaper) than they are.
  curl_wall=$(median_of "${walls[curl]:-}")
  curl_cpu=$(median_of "${cpus[curl]:-}")
  aria_wall=$(median_of "${walls[aria2c]:-}")
  aria_cpu=$(median_of "${cpus[aria2c]:-}")
  printf '\nTarget %s (%s)\n' "$target" "$dir"
  printf '%-9s %7s %7s %9s %7s %10s %10s %11s %11s\n' tool "wall s" "CPU s" "peak MiB" "MiB/s" \
    "wall/curl" "CPU/curl" "wall/aria2c" "CPU/aria2c"
  for tool in $tools; do
    wall=$(median_of "${walls[$tool]}")
    cpu=$(median_of "${cpus[$tool]}")
    awk -v t="$tool" -v w="$wall" -v c="$cpu" -v p="${peaks[$tool]}" -v s="$size_mib" \
        -v cw="$curl_wall" -v cc="$curl_cpu" -v aw="$aria_wall" -v ac="$aria_cpu" '
      function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
      BEGIN { printf "%-9s %7.2f %7.2f %9.1f %7.0f %10s %10s %11s %11s\n", t, w, c, p / 1024,
              s / w, ratio(w, cw), ratio(c, cc), ratio(w, aw), ratio(c, ac) }'
  done
  unset walls cpus peaks
  if [ "$target" = tmpfs ]; then rm -rf "$dir"; fi
done
