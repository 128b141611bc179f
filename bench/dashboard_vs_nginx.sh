#!/usr/bin/env bash
# Serves the same small static file from `korvel-vorn --preview` and from nginx on loopback,
# drives both with wrk (64 connections, 10 s), then drives GET /api/health.
# Prints requests/s, the ratio to nginx, start-up time to the first 200 on /api/health and
# the dashboard's resident memory after the run.
# usage: bench/dashboard_vs_nginx.sh [path/to/korvel-vorn]
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${1:-build/bench/src/main/korvel-vorn}
if [ ! -x "$exe" ]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF >/dev/null
  cmake --build build/bench --target korvel-vorn >/dev/null
fi
file=${BENCH_FILE:-/assets/vorn.svg}
duration=${BENCH_SECONDS:-10}
conns=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another account
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

freeport() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
vport=$(freeport)
nport=$(freeport)

# The same bytes for both servers.
mkdir -p "$work/www$(dirname "$file")"
cp "dashboard$file" "$work/www$file"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$nport; root $work/www; }
}
CONF
mkdir -p "$work/tmp"
/usr/sbin/nginx -c "$work/nginx.conf" -g 'daemon off;' &

start=$(date +%s%N)
"$exe" --preview --listen "127.0.0.1:$vport" 2>"$work/vorn.log" &
vpid=$!
until curl -fsS -o /dev/null "http://127.0.0.1:$vport/api/health" 2>/dev/null; do sleep 0.005; done
ready=$(date +%s%N)
until curl -fsS -o /dev/null "http://127.0.0.1:$nport$file" 2>/dev/null; do sleep 0.05; done

rps() { wrk -t"$threads" -c"$conns" -d"${duration}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
vorn_file=$(rps "http://127.0.0.1:$vport$file")
nginx_file=$(rps "http://127.0.0.1:$nport$file")
vorn_health=$(rps "http://127.0.0.1:$vport/api/health")
rss=$(awk '/VmRSS/ {print $2" "$3}' /proc/$vpid/status)

printf 'static file %s: korvel-vorn %s req/s, nginx %s req/s, ratio %.2f\n' \
  "$file" "$vorn_file" "$nginx_file" "$(awk -v a="$vorn_file" -v b="$nginx_file" 'BEGIN {print a / b}')"
printf 'GET /api/health: korvel-vorn %s req/s\n' "$vorn_health"
printf 'start-up to first 200 on /api/health: %d ms\n' $(( (ready - start) / 1000000 ))
printf 'korvel-vorn resident memory after the run: %s\n' "$rss"
