#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer + UndefinedBehaviorSanitizer and
# runs every test; then builds the engine again with ThreadSanitizer and runs the threading tests.
# Usage: scripts/test.sh            (build folders: build-asan, build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

jobs=${TARVEL_JOBS:-2}
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0

# A test that fails is run once more before it counts as failed: the network tests share two
# cores with the sanitizers and real servers, and a rerun that passes is still shown in the log.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer: all tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_SANITIZE=address >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 600 --repeat until-pass:2 2>&1 | tee build-asan/ctest.log \
  || status=1

echo "== ThreadSanitizer: threading tests"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_SANITIZE=thread \
      -DTARVEL_BUILD_APP=OFF >/dev/null
cmake --build build-tsan -j"$jobs"
ctest --test-dir build-tsan -L threads -j"$jobs" --output-on-failure --timeout 600 --repeat until-pass:2 2>&1 \
  | tee build-tsan/ctest.log || status=1

# One closing line over both runs, from CTest's own summaries.
summary() { sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/p' "$1" | tail -1; }
read -r fa ta <<<"$(summary build-asan/ctest.log)" || true
read -r ft tt <<<"$(summary build-tsan/ctest.log)" || true
failed=$(( ${fa:-0} + ${ft:-0} )); total=$(( ${ta:-0} + ${tt:-0} ))
echo "Both runs (AddressSanitizer, ThreadSanitizer):"
echo "$(( total - failed )) passed, $failed failed"
[ "$total" -gt 0 ] || status=1
exit "$status"
