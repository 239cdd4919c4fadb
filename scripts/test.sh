#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer + UndefinedBehaviorSanitizer and
# runs every test; then builds the engine again with ThreadSanitizer and runs the threading tests,
# and once more optimized without sanitizers (the build the benchmarks use, where timing differs
# most) and runs the threading tests there too; then builds the engine and the command-line tools
# for Windows with the mingw-w64 cross compiler and runs their tests under Wine. Every test gets
# one try: a test that passes only on a second try hides a race.
# Usage: scripts/test.sh   (build folders: build-asan, build-tsan, build-release, build-windows)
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

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: all tests"
# The tests put their own signing keys into the wizard; the build itself trusts none.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_SANITIZE=address \
      -DTARVEL_ALLOW_UNSIGNED_SETUP=ON >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 600 2>&1 | tee build-asan/ctest.log \
  || status=1

echo "== ThreadSanitizer: threading tests"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_SANITIZE=thread \
      -DTARVEL_BUILD_APP=OFF >/dev/null
cmake --build build-tsan -j"$jobs"
ctest --test-dir build-tsan -L threads -j"$jobs" --output-on-failure --timeout 600 2>&1 \
  | tee build-tsan/ctest.log || status=1

echo "== Optimized, no sanitizers: threading tests"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_BUILD_APP=OFF >/dev/null
cmake --build build-release -j"$jobs"
ctest --test-dir build-release -L threads -j"$jobs" --output-on-failure --timeout 600 2>&1 \
  | tee build-release/ctest.log || status=1

echo "== Install and package: the installed engine, a program built against it, the .deb"
TARVEL_JOBS=$jobs bash scripts/check-install.sh build-release || status=1

echo "== Windows: the engine and the tools built for Windows, their tests under Wine"
mkdir -p build-windows
bash scripts/test-windows.sh build-windows 2>&1 | tee build-windows/test.log || status=1

# One closing line over the four runs, from CTest's own summaries.
summary() { sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/p' "$1" | tail -1; }
failed=0; total=0
for log in build-asan/ctest.log build-tsan/ctest.log build-release/ctest.log build-windows/test.log; do
  read -r f t <<<"$(summary "$log")" || true
  failed=$(( failed + ${f:-0} )); total=$(( total + ${t:-0} ))
done
echo "All four runs (AddressSanitizer, ThreadSanitizer, optimized, Windows under Wine):"
echo "$(( total - failed )) passed, $failed failed"
[ "$total" -gt 0 ] || status=1
exit "$status"
