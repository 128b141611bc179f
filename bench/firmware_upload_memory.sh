#!/usr/bin/env bash
# Peak resident memory of the dashboard's firmware route while curl uploads a firmware file
# the way a browser does (multipart form), for files of 16, 64 and 256 MiB, each to a fresh
# dashboard process. The device asks for HTTP Digest, so each file goes to it twice, read
# again from the spooled upload. The goal is a flat peak, not growing with the file.
# usage: bench/firmware_upload_memory.sh [path/to/bench_firmware_upload]
#   BENCH_SIZES="16 64 256"  (MiB)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${1:-build/test/bench/bench_firmware_upload}
if [ ! -x "$exe" ]; then
  cmake -S . -B build/test -DVORN_BENCH=ON >/dev/null
  cmake --build build/test -j 6 --target bench_firmware_upload >/dev/null
fi
# A sanitizer build holds freed memory in quarantine; keep it small so the peak shows what is live.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=1:detect_leaks=0}

work=$(mktemp -d)
trap 'exec 3>&- 4>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

firstLine() {  # waits for a program's first output line
  local file=$1 tries=0
  until [ -s "$file" ]; do
    tries=$((tries + 1))
    [ "$tries" -gt 300 ] && { echo "no address in $file" >&2; exit 1; }
    sleep 0.1
  done
  head -1 "$file"
}
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$2/status"; }

mkfifo "$work/device.in"
"$exe" device <"$work/device.in" >"$work/device.out" 2>"$work/device.err" &
exec 3>"$work/device.in"
service=$(firstLine "$work/device.out")
id=$(printf 'a%.0s' $(seq 64))

printf '%8s  %6s  %14s  %14s  %8s\n' "file" "answer" "RSS at start" "peak RSS" "time"
for mib in ${BENCH_SIZES:-16 64 256}; do
  head -c $((mib << 20)) /dev/urandom >"$work/fw.bin"
  mkdir -p "$work/spool"
  rm -f "$work/dash.in" "$work/dash.out"
  mkfifo "$work/dash.in"
  "$exe" dashboard "$service" "$work/spool" <"$work/dash.in" >"$work/dash.out" 2>"$work/dash.err" &
  dash=$!
  exec 4>"$work/dash.in"
  address=$(firstLine "$work/dash.out")
  start=$(kib VmRSS "$dash")
  t0=$(date +%s.%N)
  code=$(curl -s --noproxy '*' -o "$work/answer" -w '%{http_code}' -H "Origin: http://$address" \
    -F username=admin -F password=onvif-pass -F confirm=true \
    -F "firmware=@$work/fw.bin;type=application/octet-stream" \
    "http://$address/api/cameras/devices/$id/firmware")
  t1=$(date +%s.%N)
  peak=$(kib VmHWM "$dash")
  exec 4>&-
  wait "$dash"
  printf '%5d MiB  %6s  %10d KiB  %10d KiB  %7.1fs\n' "$mib" "$code" "$start" "$peak" "$(echo "$t1 - $t0" | bc)"
  [ "$code" = 200 ] || { cat "$work/answer" >&2; exit 1; }
done
exec 3>&-
wait
sed 's/^/  /' "$work/device.err"
