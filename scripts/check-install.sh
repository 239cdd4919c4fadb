#!/usr/bin/env bash
# Checks what a build installs and packages, from outside the source tree:
#  1. `cmake --install` into a temporary prefix: the files are there, every installed program and
#     library finds the others through a run path relative to itself, nothing installed names the
#     source or build folder, and every public header compiles alone against the installed
#     headers;
#  2. examples/ (copied out of the source tree) builds against that prefix with find_package and
#     with pkg-config, and both programs, like the installed tarvel-download, download a file from
#     a server on 127.0.0.1 that this script starts, byte for byte, with libinetclient.so loaded
#     from the prefix;
#  3. `cpack -G DEB` makes the Debian package; unpacked into a scratch root, its tarvel-download
#     runs --help and the same download, the example builds against it with pkg-config, and its
#     man page formats without a warning and names every option of --help.
# Ends with one line saying what was checked; any failure ends it with a non-zero status.
# Usage: scripts/check-install.sh BUILD_DIR     (a configured build folder, e.g. build-release)
set -euo pipefail
[ $# -eq 1 ] || { echo "Usage: $0 BUILD_DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$1/CMakeCache.txt" ] || { echo "check-install: $1 is not a configured build folder" >&2; exit 2; }
build=$(cd "$1" && pwd)
jobs=${TARVEL_JOBS:-2}
start=$SECONDS

# Nothing from the caller's environment may help a program find its libraries or packages.
unset LD_LIBRARY_PATH LD_PRELOAD TARVEL_INETCLIENT_LIBRARY PKG_CONFIG_PATH CMAKE_PREFIX_PATH \
      CPATH CPLUS_INCLUDE_PATH LIBRARY_PATH

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-check-install.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "check-install: FAILED: $*" >&2
  exit 1
}
# Any other command that fails ends the script (set -e) with the same kind of line.
set -E
trap 'echo "check-install: FAILED at line $LINENO: $BASH_COMMAND" >&2' ERR
# Runs a command with its output in a log, which is shown only when the command fails.
quiet() {
  local log=$work/step.log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}

# --- 1. install into a prefix -------------------------------------------------------------
quiet cmake --build "$build" -j"$jobs" --target tarvel_engine tarvel-download tarvel-sign inetclient
prefix=$work/prefix
quiet cmake --install "$build" --prefix "$prefix"

pcfile=$(find "$prefix" -name tarvel-engine.pc -path '*/pkgconfig/*' | head -1)
[ -n "$pcfile" ] || fail "no tarvel-engine.pc installed"
libdir=$(dirname "$(dirname "$pcfile")")
include=$prefix/include/tarvel-engine
for f in "$prefix/bin/tarvel-download" "$prefix/bin/tarvel-sign" "$libdir/libtarvel-engine.so" \
         "$libdir/libinetclient.so" "$libdir/cmake/TarvelEngine/TarvelEngineConfig.cmake" \
         "$libdir/cmake/TarvelEngine/TarvelEngineConfigVersion.cmake" \
         "$prefix/share/man/man1/tarvel-download.1" "$include/tarvel/clDownLoader.h"; do
  [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
ls "$libdir"/libtarvel-engine.so.* >/dev/null 2>&1 || fail "libtarvel-engine.so has no versioned file"

# Run paths: relative to the file itself, never into the build.
elves=("$prefix"/bin/tarvel-download "$prefix"/bin/tarvel-sign "$libdir"/lib*.so.* "$libdir"/libinetclient.so)
for f in "${elves[@]}"; do
  runpath=$(readelf -d "$f" | sed -nE 's/.*\((RUNPATH|RPATH)\).*\[(.*)\]/\2/p')
  case "$runpath" in
    "\$ORIGIN"*) ;;
    *) fail "${f#"$prefix"/} has run path \"$runpath\" instead of one relative to \$ORIGIN" ;;
  esac
done
if grep -rlF -e "$root" -e "$build" "$prefix/include" "$libdir/cmake" "$libdir/pkgconfig" >"$work/leaks"; then
  fail "installed files name the source or build folder: $(tr '\n' ' ' <"$work/leaks")"
fi

# Every public header compiles on its own against the installed headers alone.
headers=("$include"/tarvel/*.h)
for h in "${headers[@]}"; do
  echo "#include <tarvel/$(basename "$h")>" >"$work/header.cpp"
  quiet c++ -std=c++20 -fsyntax-only -I"$include" "$work/header.cpp"
done
header_count=$(find "$include" -name '*.h' | wc -l)

# --- 2. a program on the installed engine --------------------------------------------------
mkdir -p "$work/www"
head -c $((3 * 1024 * 1024 + 12345)) /dev/urandom >"$work/www/data.bin"
size=$(stat -c %s "$work/www/data.bin")
: >"$work/http.log"  # there before the server's shell opens it, for the loop below
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" >>"$work/http.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -nE 's/.* port ([0-9]+) .*/\1/p' "$work/http.log" | head -1)
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/http.log" >&2; fail "the HTTP server did not start"; }
  sleep 0.1
done
[ -n "$port" ] || fail "the HTTP server did not say its port"
url=http://127.0.0.1:$port/data.bin

# Runs a downloading program (its arguments end with the output file), compares the file with
# the served one and checks that libinetclient.so came from the folder $1.
check_download() {
  local libfolder=$1; shift
  local out=${*: -1}
  rm -f "$out"
  LD_DEBUG=libs LD_DEBUG_OUTPUT=$work/ld "$@" >"$work/run.log" 2>&1 \
    || { cat "$work/run.log" >&2; fail "$*"; }
  cmp -s "$work/www/data.bin" "$out" || fail "$* wrote a file that differs from the served one"
  local loaded
  loaded=$(cat "$work"/ld.* | sed -nE 's/.*calling init: (.*libinetclient\.so)$/\1/p' | head -1)
  rm -f "$work"/ld.*
  [ -n "$loaded" ] || fail "$* did not load libinetclient.so"
  [ "$(cd "$(dirname "$loaded")" && pwd -P)" = "$(cd "$libfolder" && pwd -P)" ] \
    || fail "$* loaded $loaded instead of the one in $libfolder"
}

cp -r "$root/examples" "$work/example"
quiet cmake -S "$work/example" -B "$work/example-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
found=$(sed -nE 's/^TarvelEngine_DIR:PATH=(.*)/\1/p' "$work/example-cmake/CMakeCache.txt")
[ "$found" = "$libdir/cmake/TarvelEngine" ] || fail "find_package found TarvelEngine in \"$found\""
quiet cmake --build "$work/example-cmake"
check_download "$libdir" "$work/example-cmake/tarvel-fetch" "$url" "$work/fetched-cmake.bin"

# pkg-config builds with the flags the .pc file gives and nothing else.
build_with_pkg_config() {  # PKGCONFIG_FOLDER OUTPUT
  local flags libs
  flags=$(PKG_CONFIG_PATH=$1 pkg-config --cflags --libs tarvel-engine) || fail "pkg-config in $1"
  libs=$(PKG_CONFIG_PATH=$1 pkg-config --variable=libdir tarvel-engine)
  # shellcheck disable=SC2086
  quiet c++ -std=c++20 -O1 "$work/example/fetch.cpp" -o "$2" $flags -Wl,-rpath,"$libs"
}
build_with_pkg_config "$libdir/pkgconfig" "$work/fetch-pc"
check_download "$libdir" "$work/fetch-pc" "$url" "$work/fetched-pc.bin"

check_download "$libdir" "$prefix/bin/tarvel-download" -q "$url" "$work/fetched-cli.bin"
quiet "$prefix/bin/tarvel-sign" --help

# --- 3. the Debian package ------------------------------------------------------------------
quiet cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb"
debs=("$work"/deb/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then fail "cpack made no single package"; fi
deb=${debs[0]}
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
  *libcurl*) ;;
  *) fail "the package's Depends ($depends) does not name libcurl" ;;
esac
debroot=$work/debroot
dpkg-deb -x "$deb" "$debroot"
debpc=$(find "$debroot" -name tarvel-engine.pc -path '*/pkgconfig/*' | head -1)
[ -n "$debpc" ] || fail "the package has no tarvel-engine.pc"
deblib=$(dirname "$(dirname "$debpc")")

"$debroot/usr/bin/tarvel-download" --help >"$work/help.txt" 2>&1 \
  || { cat "$work/help.txt" >&2; fail "tarvel-download --help from the package"; }
head -1 "$work/help.txt" | grep -q '^Usage: tarvel-download' \
  || fail "tarvel-download --help from the package printed no usage"
check_download "$deblib" "$debroot/usr/bin/tarvel-download" -q "$url" "$work/fetched-deb.bin"
build_with_pkg_config "$deblib/pkgconfig" "$work/fetch-deb"
check_download "$deblib" "$work/fetch-deb" "$url" "$work/fetched-deb-pc.bin"

# The man page: no warning from groff, and every long option of --help in it.
page=$debroot/usr/share/man/man1/tarvel-download.1
[ -f "$page" ] || fail "the package has no man page"
groff -man -Tutf8 -ww -z "$page" >"$work/groff.log" 2>&1 || true
[ ! -s "$work/groff.log" ] || { cat "$work/groff.log" >&2; fail "groff warns about the man page"; }
if command -v man >/dev/null; then
  quiet man -l "$page"
fi
# Options as the page's source writes them (\- for every dash, fonts switched by \fX), so that
# no line break or hyphenation of the formatted text hides one.
sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page" >"$work/page.txt"
missing=""
for option in $(grep -oE -- '--[a-z][a-z0-9-]+' "$work/help.txt" | sort -u); do
  grep -qF -- "$option" "$work/page.txt" || missing="$missing $option"
done
[ -z "$missing" ] || fail "the man page lacks options of --help:$missing"

echo "check-install: OK in $((SECONDS - start)) s: installed into a prefix ($header_count headers," \
     "run paths relative, each public header compiles alone), built examples/ against it with" \
     "find_package and pkg-config, downloaded $size bytes with both and with the installed" \
     "tarvel-download (libinetclient.so from the prefix); $(basename "$deb") (Depends: $depends)" \
     "unpacked into a scratch root runs tarvel-download --help and the same download, builds the" \
     "example with pkg-config; man page clean, with every option of --help"
