#!/usr/bin/env bash
# Builds the benchmarks optimised (no sanitizers) and runs them.
# Extra arguments go to every benchmark binary (e.g. --benchmark_filter=...).
# `scripts/bench.sh e2e` runs only the end-to-end benchmark (bench/e2e/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
case "${1:-}" in
  # The OPC UA server alone: its hub task's rate and its latency to a client.
  opcua-server) shift; exec bench/opcua_server/run.sh "$@" ;;
esac
# clang 16, as scripts/run.sh builds the service (see there).
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="${KELM_CXX:-clang++-16}" \
  -DKELM_TESTS=OFF -DKELM_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
if [ "${1:-}" = e2e ]; then
  exec bench/e2e/run.sh build/bench
fi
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

# Ingest load test: the service itself with a one-filter flow into the hub
# sink (bench/ingest/flow.json); wrk posts one machine record per request to
# POST /api/ingest/bench/M<n>, each answered after its verdict. Printed beside
# the health figures above, measured in the same run.
loom=${KELM_LOOM:-build/bench/apps/connector/kelm-loom}
[ -x "$loom" ] || cmake --build build/bench --target kelm-loom -j "$(nproc)"
work=$(mktemp -d)
trap 'kill "$loom_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data"
cp bench/ingest/flow.json "$work/data/flow.json"
sed -e "s|health_check_port: 3000|health_check_port: 18083|" -e "s|data_dir: ./data|data_dir: $work/data|" \
  examples/config.yaml >"$work/config.yaml"
"$loom" "$work/config.yaml" >"$work/stdout" 2>&1 &
loom_pid=$!
for _ in $(seq 100); do
  [ -s "$work/data/api_token" ] && curl -sf "http://127.0.0.1:18083/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done
KELM_BENCH_TOKEN=$(tr -d '\r\n' <"$work/data/api_token")
export KELM_BENCH_TOKEN
echo "== ingest load test (wrk -t2 -c32 -d10s, POST /api/ingest through a one-filter flow into the hub)"
wrk -t2 -c32 -d10s -s bench/ingest/post.lua "http://127.0.0.1:18083" | sed -n '/^requests\/s/,$p'
awk -v b="$bare" 'BEGIN { printf "bare Beast 200 OK (above): %s requests/s\n", b }'

# MCP load test on the same service: tools/list and a cheap tools/call per
# second over keep-alive connections (bench/mcp/tools.lua), beside
# GET /api/health of the same process, each measured in this run.
echo "== mcp load test (wrk -t2 -c32 -d10s, POST /mcp tools/list and tools/call get_status, GET /api/health)"
mcp_rate() {  # list|call -> requests per second
  KELM_BENCH_MCP=$1 wrk -t2 -c32 -d10s -s bench/mcp/tools.lua "http://127.0.0.1:18083" | awk '/^requests\/s/ {print $2}'
}
health=$(wrk -t2 -c32 -d10s "http://127.0.0.1:18083/api/health" | awk '/^Requests\/sec:/ {print $2}')
listing=$(mcp_rate list)
calling=$(mcp_rate call)
echo "service /api/health: $health requests/s"
echo "mcp tools/list:      $listing requests/s"
echo "mcp tools/call:      $calling requests/s"
awk -v l="$listing" -v c="$calling" -v h="$health" \
  'BEGIN { printf "ratio tools/list/health: %.3f\nratio tools/call/health: %.3f\n", l / h, c / h }'
