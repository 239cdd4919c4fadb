#!/usr/bin/env bash
# The main command: installs the system packages, builds the wizard (Release, in build-run) and
# starts it. With a display ($DISPLAY) the wizard opens as a normal window. Without one it runs on
# a virtual X server, a screenshot of its window is saved, and the wizard is closed again.
#
#   scripts/run.sh                 build and run
#   TARVEL_SCREENSHOT=/path.png    where the headless screenshot goes
#                                  (default: build-run/screenshots/wizard.png)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-run"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target tarvel-setup
program="$build/bin/tarvel-setup"

if [ -n "${DISPLAY:-}" ]; then
  exec "$program"
fi

shot="${TARVEL_SCREENSHOT:-$build/screenshots/wizard.png}"
mkdir -p "$(dirname "$shot")"
rm -f "$shot"
echo "No display: running the wizard on a virtual X server to take a screenshot."
# Inside the virtual display: start the wizard, wait for its window, photograph it, close it.
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  program=$1 shot=$2
  "$program" &
  wizard=$!
  window=""
  for _ in $(seq 1 100); do
    window=$(xwininfo -root -tree 2>/dev/null | awk "/\"Setup - Tarvel\"/ { print \$1; exit }")
    [ -n "$window" ] && break
    kill -0 "$wizard" 2>/dev/null || break
    sleep 0.2
  done
  status=0
  if [ -n "$window" ]; then
    sleep 1  # let it finish painting
    import -window "$window" "$shot" || status=$?
  else
    echo "The wizard window did not appear." >&2
    status=1
  fi
  kill "$wizard" 2>/dev/null || true
  wait "$wizard" 2>/dev/null || true
  exit $status
' run-wizard "$program" "$shot"
echo "Screenshot of the wizard: $shot"
