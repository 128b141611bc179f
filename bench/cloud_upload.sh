#!/usr/bin/env bash
# The paced clip upload over loopback HTTPS: the achieved rate against the chosen one at
# 50 and 1,000 Mbit/s, and the peak resident memory for a 20 MiB and a 2 GiB clip (each in
# a process of its own), which should be the same. Clips are sparse files, removed after.
# usage: bench/cloud_upload.sh [path/to/bench_cloud_upload]
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${1:-build/test/bench/bench_cloud_upload}
if [ ! -x "$exe" ]; then
  cmake -S . -B build/test >/dev/null
  cmake --build build/test -j 6 --target bench_cloud_upload >/dev/null
fi
# A sanitizer build holds freed memory in quarantine; keep it small so the peak shows what is live.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=1:detect_leaks=0}
printf '%12s  %6s  %9s  %10s  %8s  %9s\n' "bytes" "Mbit/s" "seconds" "achieved" "off" "peak KiB"
for run in ${BENCH_RUNS:-20971520:50 104857600:1000 20971520:1000 2147483648:1000}; do
  "$exe" "${run%%:*}" "${run##*:}"
done
