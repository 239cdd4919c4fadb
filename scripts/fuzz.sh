#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60); TARGET names such as fuzz_url (default: all). Each target
# starts from its committed seeds (fuzz/corpus/<target>) and from what earlier runs found
# (<build>/fuzz-corpus/<target>); new inputs go to the latter, so the committed seeds stay as
# they are. An input that breaks a target is kept in <build>/fuzz-artifacts/<target>/ and the
# script fails. Environment: TARVEL_FUZZ_BUILD (build folder, default build-fuzz),
# TARVEL_FUZZ_JOBS (targets run at once, default 1, at most 2 on this machine).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
all=(fuzz_url fuzz_http_response fuzz_ini fuzz_disposition fuzz_gzip)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
build=${TARVEL_FUZZ_BUILD:-$root/build-fuzz}
jobs=${TARVEL_FUZZ_JOBS:-1}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTARVEL_FUZZ=ON -DTARVEL_BUILD_APP=OFF
fi
nice -n 10 cmake --build "$build" -j2 --target "${targets[@]}"

# The targets write their scratch files here; removed at the end even when a target crashed.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-fuzz.XXXXXX")
[ -d /dev/shm ] && [ -w /dev/shm ] && { rmdir "$scratch"; scratch=$(mktemp -d /dev/shm/tarvel-fuzz.XXXXXX); }
trap 'rm -rf "$scratch"' EXIT

run_one() {
  local target=$1
  local corpus=$build/fuzz-corpus/$target artifacts=$build/fuzz-artifacts/$target
  local rc=0
  mkdir -p "$corpus" "$artifacts"
  # -rss_limit_mb and -timeout make a run-away input a finding instead of a stuck machine.
  TARVEL_FUZZ_TMP=$scratch nice -n 10 "$build/bin/$target" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "$root/fuzz/corpus/$target" >"$build/fuzz-$target.log" 2>&1 || rc=$?
  # One block per target, so that the reports of targets run side by side do not interleave.
  {
    echo "== $target ($seconds s): corpus $(ls "$corpus" | wc -l) inputs, log $build/fuzz-$target.log"
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/fuzz-$target.log" || true
    if [ $rc -ne 0 ]; then
      echo "   FAILED (exit $rc); the input is in $artifacts"
      grep -E 'property broken|ERROR: |SUMMARY: ' "$build/fuzz-$target.log" || true
    fi
  } | if [ $rc -ne 0 ]; then cat >&2; else cat; fi
  return $rc
}

failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$jobs" -le 1 ]; then
    run_one "$target" || failed=1
  else
    run_one "$target" &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
  fi
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
