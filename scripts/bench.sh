#!/usr/bin/env bash
# Builds the benchmarks optimised (no sanitizers) and runs them.
# Extra arguments go to every benchmark binary (e.g. --benchmark_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELM_TESTS=OFF -DKELM_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
for b in build/bench/bench/kelm_bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done

# HTTP load test: wrk against GET /api/health through the API router, beside a
# bare Beast server answering "200 OK", on loopback; prints both request
# rates and their ratio.
server=build/bench/bench/kelm_http_health_server
if ! command -v wrk >/dev/null; then
  echo "== http load test skipped: wrk is not installed"
  exit 0
fi
rate() {  # mode port -> requests per second
  "$server" "$1" "$2" 2 >/dev/null &
  local pid=$!
  for _ in $(seq 50); do
    curl -sf "http://127.0.0.1:$2/api/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
  wrk -t2 -c32 -d10s "http://127.0.0.1:$2/api/health" | awk '/^Requests\/sec:/ {print $2}'
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}
echo "== http load test (wrk -t2 -c32 -d10s, GET /api/health)"
bare=$(rate bare 18081)
routed=$(rate router 18082)
echo "bare Beast 200 OK:   $bare requests/s"
echo "router /api/health:  $routed requests/s"
awk -v r="$routed" -v b="$bare" 'BEGIN { printf "ratio router/bare:   %.3f\n", r / b }'
