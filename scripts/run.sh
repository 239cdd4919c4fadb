#!/usr/bin/env bash
# The main command: the whole flow of the wizard on this machine. It installs the system
# packages, builds the wizard and the demo setup (RelWithDebInfo, in build-run), makes a demo
# signing key, builds the wizard to trust it and signs the demo setup, serves the demo setup and
# its signature with nginx at the address the wizard downloads from
# (http://127.0.0.1:18097/files_downloader3_temp/tarvelsetup.exe) and runs the wizard against it.
#
# With a display ($DISPLAY) the wizard opens as a normal window and you click through it. Without
# one it runs on a virtual X server, presses Install by itself and saves a screenshot of every
# page it passes (licence, downloading with progress, download complete, and the failure page if
# it comes to that); the script prints where they are.
#
# Everything the demo writes stays in build-run/demo: the wizard's temp folder, a registry of its
# own whose ProgramFilesDir is build-run/demo/programs (so the product never lands in /opt or your
# home), the installed product and the screenshots. The server is stopped at the end.
#
#   scripts/run.sh
#   TARVEL_DEMO_RATE=8k   bytes per second per connection of the demo server (default 8k, so the
#                         progress can be watched; 0 for no limit)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-run"
demo="$build/demo"

"$root/scripts/install-deps.sh"
# A demo signing key of this build folder: the wizard is built to trust its public key, and the
# demo setup is signed with it, as a maker does for a release.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTARVEL_ALLOW_UNSIGNED_SETUP=ON >/dev/null
cmake --build "$build" -j2 --target tarvel-sign
keys="$build/demo-keys"
if [ ! -f "$keys/demo.key" ]; then
  mkdir -p "$keys"
  "$build/bin/tarvel-sign" keygen "$keys/demo.key" "$keys/demo.pub"
fi
cmake -S "$root" -B "$build" -DTARVEL_TRUSTED_KEYS="$(head -1 "$keys/demo.pub")" \
      -DTARVEL_ALLOW_UNSIGNED_SETUP=OFF >/dev/null
cmake --build "$build" -j2 --target tarvel-setup tarvelsetup-demo
"$build/bin/tarvel-sign" sign "$keys/demo.key" "$build/bin/tarvelsetup-demo"
program="$build/bin/tarvel-setup"

# A fresh demo world.
rm -rf "$demo"
mkdir -p "$demo/temp" "$demo/programs" "$demo/screenshots"
registry_key="$demo/registry/software/microsoft/windows/currentversion"
mkdir -p "$registry_key"
printf 'sz:ProgramFilesDir=%s\n' "$demo/programs" > "$registry_key/.values"
chmod 700 "$demo/temp"

export TARVEL_DEMO_RATE="${TARVEL_DEMO_RATE:-8k}"
"$root/scripts/demo-server.sh" start "$build/bin/tarvelsetup-demo"
trap '"$root/scripts/demo-server.sh" stop >/dev/null || true' EXIT

export TEMP="$demo/temp"
export TARVEL_DEMO_REGISTRY="$demo/registry"
installed="$demo/programs/QuillbrookArcade/Tarvel"

status=0
if [ -n "${DISPLAY:-}" ]; then
  echo "Starting the wizard; the product will be installed into $installed."
  "$program" || status=$?
else
  echo "No display: the wizard runs on a virtual X server and plays the demo by itself."
  TARVEL_DEMO_AUTOPLAY="$demo/screenshots" \
    timeout 300 xvfb-run -a -s "-screen 0 1024x768x24" "$program" || status=$?
fi

"$root/scripts/demo-server.sh" stop
trap - EXIT

# The product is started just before the wizard closes; give it a moment to leave its note.
for _ in $(seq 1 50); do
  [ -f "$installed/tarvel-started-first.txt" ] && break
  sleep 0.1
done
if [ -f "$installed/tarvel-started-first.txt" ]; then
  echo "Installed: $installed/Tarvel.exe, started with \"first\" ($installed/tarvel-started-first.txt)."
else
  echo "The product was not installed; see the wizard's pages." >&2
  status=1
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "Screenshots of the pages the wizard passed, in $demo/screenshots:"
  ls -1 "$demo/screenshots"
fi
exit $status
