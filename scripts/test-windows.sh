#!/usr/bin/env bash
# Builds the Windows version with the mingw-w64 cross compiler and runs its tests under Wine.
#
#   scripts/test-windows.sh [BUILD_DIR]          (default: build-windows, relative to the repo)
#
# 1. configures BUILD_DIR with cmake/mingw-w64.cmake and builds it;
# 2. creates a fresh private Wine prefix in BUILD_DIR/wineprefix (wineboot once) and keeps one
#    wineserver running for the whole test run;
# 3. starts the test servers on 127.0.0.1, on ports chosen now: nginx serving a docroot in a
#    temporary folder, tests/servers/fault_server.py, and vsftpd (anonymous read-only, plus a
#    user with a password, the configuration of tests/support/FtpServer.cpp);
# 4. hands them to the tests through TARVEL_TEST_* environment variables (tests/windows/README.md)
#    and runs ctest in BUILD_DIR, which runs every test program under wine64;
# 5. stops every server it started and the prefix's wineserver, whatever happened (trap).
# Exits non-zero when the build or any test fails. Needs root (vsftpd logs users in only as root),
# as the tests run in CI. Packages: see tests/windows/README.md.
# Extra arguments for ctest can be given in CTEST_ARGS (e.g. CTEST_ARGS="-R Range -V").
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-windows}
case $build in /*) ;; *) build=$repo/$build ;; esac

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Seconds since the time $1 (from now_ms), with one decimal.
elapsed() {
  local ms=$(($(now_ms) - $1))
  printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100))
}
started=$(now_ms)
say() { printf 'test-windows: %s\n' "$*"; }
die() { printf 'test-windows: %s\n' "$*" >&2; exit 2; }

# ---- tools -------------------------------------------------------------------------------------
wine64=/usr/lib/wine/wine64
[ -x "$wine64" ] || wine64=$(command -v wine64 || true)
[ -n "$wine64" ] && [ -x "$wine64" ] || die "wine64 is missing (Debian package wine64)"
wineserver=$(dirname "$wine64")/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || die "wineserver is missing (Debian package wine64)"
command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  die "the cross compiler is missing (Debian package g++-mingw-w64-x86-64-posix)"
python3=/usr/bin/python3
[ -x "$python3" ] || python3=$(command -v python3) || die "python3 is missing"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || die "nginx is missing (Debian package nginx-light)"
vsftpd=$(command -v vsftpd || echo /usr/sbin/vsftpd)
[ -x "$vsftpd" ] || die "vsftpd is missing (Debian package vsftpd)"
[ "$(id -u)" -eq 0 ] || die "needs root: vsftpd logs users in only when it runs as root"
getent passwd ftp >/dev/null || die "vsftpd's anonymous user \"ftp\" is missing (reinstall vsftpd)"

# ---- cleanup, whatever happens -----------------------------------------------------------------
pids=()
work=""
pam_service=""
export WINEPREFIX=$build/wineprefix
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ -d "$WINEPREFIX" ]; then
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
  fi
  [ -n "$pam_service" ] && rm -f "/etc/pam.d/$pam_service"
  if [ -n "$work" ] && [ -d "$work" ]; then
    # The servers' logs stay with the build for a look after a failure.
    mkdir -p "$build/server-logs"
    cp "$work"/*.log "$build/server-logs/" 2>/dev/null || true
    rm -rf "$work"
  fi
  say "done in $(elapsed "$started") s, exit status $status"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- build -------------------------------------------------------------------------------------
t=$(now_ms)
generator=()
[ -f "$build/CMakeCache.txt" ] || ! command -v ninja >/dev/null || generator=(-G Ninja)
cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake"
cmake --build "$build"
say "configured and built in $(elapsed "$t") s"

# ---- Wine prefix -------------------------------------------------------------------------------
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
# No Mono and no Gecko: their installers would be offered at the prefix's creation.
export WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
"$wineserver" -k 2>/dev/null || true  # one left from an interrupted run of this prefix
rm -rf "$WINEPREFIX"
t=$(now_ms)
"$wine64" wineboot --init >/dev/null 2>&1 || die "wineboot failed to create $WINEPREFIX"
"$wineserver" -w
say "Wine prefix created in $(elapsed "$t") s"
# One wineserver for the whole run instead of one per test program, and the prefix's own
# processes (services.exe, explorer.exe, ...) started now, with their output going nowhere: started
# by the first test program, they would inherit ctest's pipes and keep that test from ending.
"$wineserver" -p
"$wine64" cmd.exe /c exit >/dev/null 2>&1 </dev/null || die "wine64 cannot run a program in $WINEPREFIX"

# ---- servers -----------------------------------------------------------------------------------
work=$(mktemp -d /tmp/tarvel-test-windows.XXXXXX)
chmod 755 "$work"  # vsftpd's anonymous user reads the FTP root inside it

# A port of 127.0.0.1 that is free now (a server that then fails to bind is started again).
free_port() {
  "$python3" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits until 127.0.0.1:$1 accepts connections, while process $2 lives.
wait_for_port() {
  local i
  for i in $(seq 1 200); do
    kill -0 "$2" 2>/dev/null || return 1
    if "$python3" -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# nginx: one process, no worker, every path in our folder (as tests/support/NginxServer.cpp).
mkdir -p "$work/nginx" "$work/www"
start_nginx() {
  local port=$1
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
pid "$work/nginx/nginx.pid";
error_log "$work/nginx-error.log" info;
events { worker_connections 512; }
http {
  access_log "$work/nginx-access.log";
  client_body_temp_path "$work/nginx/body";
  proxy_temp_path "$work/nginx/proxy";
  fastcgi_temp_path "$work/nginx/fastcgi";
  uwsgi_temp_path "$work/nginx/uwsgi";
  scgi_temp_path "$work/nginx/scgi";
  default_type application/octet-stream;
  types { text/html html htm; text/plain txt; application/gzip gz; }
  sendfile on;
  keepalive_timeout 60s;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port;
    server_name localhost;
    root "$work/www";
  }
}
EOF
  "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx-error.log" \
    >"$work/nginx-out.log" 2>&1 &
  server_pid=$!
}

# vsftpd: anonymous read-only and the user "tester" (password "secret", checked by a PAM service
# of our own), both in $work/ftp seen as "/" (as tests/support/FtpServer.cpp).
mkdir -p "$work/ftp" "$work/vsftpd-empty"
chmod 755 "$work/ftp"
ftp_user=tester
ftp_password=secret
"$python3" -c '
import dbm.ndbm, sys
with dbm.ndbm.open(sys.argv[1], "n", 0o600) as db:
    db[sys.argv[2].encode()] = sys.argv[3].encode()
' "$work/ftp-users" "$ftp_user" "$ftp_password"
# The prefix of tests/support/FtpServer.cpp, with our PID: its stale-service sweep knows it.
pam_service=tarvel-test-ftp-$$-windows
printf 'auth required pam_userdb.so db=%s\naccount required pam_permit.so\nsession required pam_permit.so\n' \
  "$work/ftp-users" >"/etc/pam.d/$pam_service"
start_vsftpd() {
  local port=$1
  cat >"$work/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/ftp
ftp_username=ftp
anon_upload_enable=NO
anon_mkdir_write_enable=NO
anon_other_write_enable=NO
local_enable=YES
write_enable=YES
guest_enable=YES
guest_username=$(id -un)
virtual_use_local_privs=YES
pam_service_name=$pam_service
local_root=$work/ftp
chroot_local_user=YES
allow_writeable_chroot=YES
local_umask=022
pasv_enable=YES
pasv_address=127.0.0.1
port_enable=YES
connect_from_port_20=NO
delay_failed_login=0
delay_successful_login=0
use_localtime=NO
seccomp_sandbox=NO
secure_chroot_dir=$work/vsftpd-empty
xferlog_enable=YES
log_ftp_protocol=YES
vsftpd_log_file=$work/vsftpd.log
EOF
  "$vsftpd" "$work/vsftpd.conf" >"$work/vsftpd-out.log" 2>&1 &
  server_pid=$!
}

# Starts server $1 with start function $2 on a fresh port, retrying when another process took the
# port meanwhile; sets $port.
start_on_free_port() {
  local name=$1 start=$2 attempt
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    $start "$port"
    if wait_for_port "$port" "$server_pid"; then
      pids+=("$server_pid")
      return 0
    fi
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  done
  die "$name did not start (logs in $work)"
}

start_on_free_port nginx start_nginx
nginx_port=$port
start_on_free_port vsftpd start_vsftpd
ftp_port=$port

# The fault server binds its own two ports and prints them on its first line.
"$python3" "$repo/tests/servers/fault_server.py" >"$work/fault-ports.log" 2>"$work/fault-server.log" &
fault_pid=$!
pids+=("$fault_pid")
fault_port="" fault_control_port=""
for _ in $(seq 1 400); do
  read -r fault_port fault_control_port <"$work/fault-ports.log" || true
  [ -n "$fault_control_port" ] && break
  kill -0 "$fault_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$fault_control_port" ] ||
  die "the fault server reported no ports: $(tail -5 "$work/fault-server.log")"
say "servers: nginx $nginx_port, fault server $fault_port (control $fault_control_port), vsftpd $ftp_port"

export TARVEL_TEST_NGINX_PORT=$nginx_port
export TARVEL_TEST_NGINX_ROOT=$work/www
export TARVEL_TEST_FAULT_PORT=$fault_port
export TARVEL_TEST_FAULT_CONTROL_PORT=$fault_control_port
export TARVEL_TEST_FTP_PORT=$ftp_port
export TARVEL_TEST_FTP_ROOT=$work/ftp
export TARVEL_TEST_FTP_USER=$ftp_user
export TARVEL_TEST_FTP_PASSWORD=$ftp_password

# ---- tests -------------------------------------------------------------------------------------
t=$(now_ms)
status=0
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure --no-tests=error ${CTEST_ARGS:-} || status=$?
say "tests ran in $(elapsed "$t") s"
exit "$status"
