#!/usr/bin/env bash
# Serves the same static files from `korvel-vorn --preview` and from nginx on loopback: a
# small one (446 B), style.css (14 KB) and hls.js (374 KB). Drives each with wrk (64
# connections) in alternating rounds, so a change in the machine's load falls on both, then
# drives GET /api/health. Prints the median requests/s of each, the ratio to nginx,
# start-up time to the first 200 on /api/health and the dashboard's resident memory.
# usage: bench/dashboard_vs_nginx.sh [path/to/korvel-vorn]
#   BENCH_FILES="/assets/vorn.svg /style.css"  BENCH_ROUNDS=3  BENCH_SECONDS=5
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${1:-build/bench/src/main/korvel-vorn}
if [ ! -x "$exe" ]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF >/dev/null
  cmake --build build/bench --target korvel-vorn >/dev/null
fi
files=${BENCH_FILES:-/assets/vorn.svg /style.css /assets/hls/hls.light.js}
rounds=${BENCH_ROUNDS:-3}
duration=${BENCH_SECONDS:-5}
conns=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another account
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

freeport() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
vport=$(freeport)
nport=$(freeport)

cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  include /etc/nginx/mime.types;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$nport; root $work/www; }
}
CONF
mkdir -p "$work/tmp" "$work/www"
/usr/sbin/nginx -c "$work/nginx.conf" -g 'daemon off;' &

start=$(date +%s%N)
"$exe" --preview --listen "127.0.0.1:$vport" 2>"$work/vorn.log" &
vpid=$!
until curl -fsS -o /dev/null "http://127.0.0.1:$vport/api/health" 2>/dev/null; do sleep 0.005; done
ready=$(date +%s%N)
# The same bytes for both servers, taken from the dashboard itself.
for file in $files; do
  mkdir -p "$work/www$(dirname "$file")"
  until curl -fsS -o "$work/www$file" "http://127.0.0.1:$vport$file" 2>/dev/null; do sleep 0.05; done
done
until curl -fsS -o /dev/null "http://127.0.0.1:$nport${files%% *}" 2>/dev/null; do sleep 0.05; done

rps() { wrk -t"$threads" -c"$conns" -d"${duration}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

declare -A seen
for ((round = 1; round <= rounds; round++)); do
  for file in $files; do
    # Alternate which server goes first, so neither always runs on a warmer machine.
    if ((round % 2)); then order="vorn nginx"; else order="nginx vorn"; fi
    for who in $order; do
      if [ "$who" = vorn ]; then port=$vport; else port=$nport; fi
      seen[$who$file]+="$(rps "http://127.0.0.1:$port$file") "
    done
  done
done
vorn_health=$(rps "http://127.0.0.1:$vport/api/health")
rss=$(awk '/VmRSS/ {print $2" "$3}' /proc/$vpid/status)

for file in $files; do
  size=$(stat -c %s "$work/www$file")
  v=$(tr ' ' '\n' <<<"${seen[vorn$file]}" | grep . | median)
  n=$(tr ' ' '\n' <<<"${seen[nginx$file]}" | grep . | median)
  printf 'static file %s (%s B): korvel-vorn %s req/s, nginx %s req/s, ratio %.2f (median of %d rounds)\n' \
    "$file" "$size" "$v" "$n" "$(awk -v a="$v" -v b="$n" 'BEGIN {print a / b}')" "$rounds"
done
printf 'GET /api/health: korvel-vorn %s req/s\n' "$vorn_health"
printf 'start-up to first 200 on /api/health: %d ms\n' $(( (ready - start) / 1000000 ))
printf 'korvel-vorn resident memory after the run: %s\n' "$rss"
