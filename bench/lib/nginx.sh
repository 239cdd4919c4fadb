# What the benchmark scripts share: their own nginx on 127.0.0.1, one process in the foreground,
# serving one folder. Source this file, then:
#
#   start_nginx WORK_FOLDER ROOT_FOLDER [HTTP_LINES]
#
# writes WORK_FOLDER/nginx.conf, starts nginx on a free port and waits until it answers. It sets
# nginx_port and nginx_pid; stop_nginx stops it (every request is logged by then). HTTP_LINES go
# into the http block, e.g. "access_log off;" or a log format and "limit_rate 1m;".

nginx_pid=
nginx_port=

start_nginx() {
  local work=$1 root=$2 http_lines=${3:-"access_log off;"}
  mkdir -p "$work"
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$work/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
  $http_lines
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$nginx_port; root $root; }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" &
  nginx_pid=$!
  local _
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && return 0
    sleep 0.1
  done
  echo "nginx did not start; see $work/error.log" >&2
  return 1
}

stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=
}
