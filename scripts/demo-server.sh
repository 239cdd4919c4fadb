#!/usr/bin/env bash
# The demo's download server: nginx on 127.0.0.1 serving the demo setup at the address the wizard
# downloads from by default (http://127.0.0.1:18097/files_downloader3_temp/tarvelsetup.exe).
#
#   scripts/demo-server.sh start [SETUP_PROGRAM]   serve SETUP_PROGRAM (default: the demo setup of
#                                                   build-run, bin/tarvelsetup-demo), and its
#                                                   signature SETUP_PROGRAM.sig beside it when
#                                                   there is one; restarts a running server
#   scripts/demo-server.sh stop                    stop it
#   scripts/demo-server.sh status                  exit 0 when it runs
#
#   TARVEL_DEMO_PORT   port on 127.0.0.1 (default 18097)
#   TARVEL_DEMO_DIR    the server's private folder: configuration, files, logs, pid
#                      (default: build-run/demo-server)
#   TARVEL_DEMO_RATE   bytes per second per connection, in nginx's notation (e.g. 8k); default:
#                      no limit. A slow server lets the demo show the download's progress.
#
# nginx runs as one process without workers and in the foreground of its own session, so it
# needs no user switch and works the same for root and for anybody else; the pid file in the
# private folder is how stop finds it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
port="${TARVEL_DEMO_PORT:-18097}"
rate="${TARVEL_DEMO_RATE:-0}"
dir="${TARVEL_DEMO_DIR:-$root/build-run/demo-server}"
url_path="/files_downloader3_temp/tarvelsetup.exe"

die() { echo "demo-server: $*" >&2; exit 1; }

find_nginx() {
  local candidate
  for candidate in "$(command -v nginx 2>/dev/null || true)" /usr/sbin/nginx /usr/local/sbin/nginx; do
    [ -n "$candidate" ] && [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  die "nginx is not installed (scripts/install-deps.sh installs it)"
}

# The pid of our server, when it runs: the pid file must name a live nginx started with our
# configuration, so that a stale file never makes us signal another process.
server_pid() {
  local pid
  [ -f "$dir/nginx.pid" ] || return 1
  pid="$(tr -dc '0-9' < "$dir/nginx.pid")"
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' '\n' < "/proc/$pid/cmdline" | grep -qxF "$dir/nginx.conf" || return 1
  echo "$pid"
}

stop_server() {
  local pid
  pid="$(server_pid)" || { rm -f "$dir/nginx.pid"; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/nginx.pid"
}

# nginx's configuration quotes paths; one with a quote or backslash in it would break it.
quoted() { printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"]/\\&/g')"; }

start_server() {
  local setup="${1:-$root/build-run/bin/tarvelsetup-demo}"
  [ -f "$setup" ] || die "no setup program at $setup (build it: cmake --build build-run --target tarvelsetup-demo)"
  [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || die "bad port: $port"
  [[ "$rate" =~ ^[0-9]+[kKmM]?$ ]] || die "bad rate: $rate"
  local nginx
  nginx="$(find_nginx)"
  stop_server
  mkdir -p "$dir/www${url_path%/*}"
  cp -f "$setup" "$dir/www$url_path"
  # The signature beside the setup, when it has one.
  rm -f "$dir/www$url_path.sig"
  [ -f "$setup.sig" ] && cp -f "$setup.sig" "$dir/www$url_path.sig"
  local q
  q() { quoted "$dir/$1"; }
  cat > "$dir/nginx.conf" <<EOF
daemon off;
master_process off;
pid $(q nginx.pid);
error_log $(q error.log) info;
events { worker_connections 64; }
http {
  access_log $(q access.log);
  client_body_temp_path $(q body);
  proxy_temp_path $(q proxy);
  fastcgi_temp_path $(q fastcgi);
  uwsgi_temp_path $(q uwsgi);
  scgi_temp_path $(q scgi);
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    server_name localhost;
    root $(q www);
    limit_rate $rate;
  }
}
EOF
  : > "$dir/error.log"
  setsid "$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" \
    </dev/null >>"$dir/nginx.out" 2>&1 &
  local launched=$!
  for _ in $(seq 1 100); do
    if server_pid >/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "demo-server: serving $setup at http://127.0.0.1:$port$url_path (pid $(server_pid))"
      return 0
    fi
    kill -0 "$launched" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$launched" 2>/dev/null || true
  tail -n 5 "$dir/error.log" >&2 || true
  die "nginx did not start on 127.0.0.1:$port"
}

case "${1:-}" in
  start) shift; start_server "$@" ;;
  stop) stop_server; echo "demo-server: stopped" ;;
  status)
    if pid="$(server_pid)"; then echo "demo-server: running (pid $pid, port $port)"; else
      echo "demo-server: not running"; exit 1; fi ;;
  *) echo "usage: $0 start [SETUP_PROGRAM] | stop | status" >&2; exit 2 ;;
esac
