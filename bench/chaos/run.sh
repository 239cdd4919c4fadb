#!/usr/bin/env bash
# The long chaos run: many downloads through the download component (or, with MODE=cli, through
# the command-line downloader tarvel-download run as a child process) from the fault server in
# its random-fault mode, each checked byte for byte (SHA-256) or required to end with a reported
# failure. It is the CI test tests/chaos (chaos_tests) with a larger count and larger sizes.
#
#   bench/chaos/run.sh [BUILD_DIR]
#   MODE=cli bench/chaos/run.sh [BUILD_DIR]
#
# Settings (environment): MODE (component or cli, default component), COUNT (default 200),
# MAX_SIZE in bytes (default 50 MiB), SEED (default 20240917). The program is run under nice, since the machine is shared. Prints one line per
# download and the totals: downloads, faults injected, successes, clean failures, wrong results,
# longest run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
program=$build/bin/chaos_tests

[ -x "$program" ] || {
  echo "run.sh: $program is missing; build it: cmake --build $build --target chaos_tests" >&2
  exit 1
}

export TARVEL_CHAOS_COUNT=${COUNT:-200}
export TARVEL_CHAOS_MAX_SIZE=${MAX_SIZE:-52428800}
export TARVEL_CHAOS_SEED=${SEED:-20240917}
case ${MODE:-component} in
  component) filter='ChaosDownloads.*' ;;
  cli) filter='CliChaosDownloads.*' ;;
  *) echo "run.sh: MODE must be component or cli, not '$MODE'" >&2; exit 2 ;;
esac
exec nice "$program" --gtest_filter="$filter"
