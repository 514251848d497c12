#!/usr/bin/env bash
# The OPC UA server benchmark (scripts/bench.sh opcua-server), three figures:
# 1. kelm_bench_opcua_server: records/s the hub task applies for 1,000
#    machines of 20 fields each, beside a plain loop building the same values
#    (its ceiling), as a ratio; extra arguments go to it.
# 2. kelm_bench_opcua_server_latency: the time from the hub receiving a
#    record to the data change at our own subscribed client, p50 and p99,
#    beside the same client's against a bare server whose variable is
#    written directly, in the same run, as ratios.
# 3. The latency from a record entering the flow (POST /api/ingest through a
#    flow into the hub sink, bench/opcua_server/flow.json) to the data change
#    notification at a subscribed node-opcua client
#    (scripts/peers/opcua/latency.mjs), p50 and p99, beside the round trip of
#    the same POST alone, measured in the same run, as a ratio.
set -euo pipefail
cd "$(dirname "$0")/../.."

# clang 16, as scripts/run.sh builds the service (see there).
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELM_TESTS=OFF -DKELM_BENCH=ON \
    -DCMAKE_CXX_COMPILER="${KELM_CXX:-clang++-16}" >/dev/null
# KELM_LOOM names an already built service to measure instead of building one.
loom=${KELM_LOOM:-build/bench/apps/connector/kelm-loom}
targets=(kelm_bench_opcua_server kelm_bench_opcua_server_latency)
[ -n "${KELM_LOOM:-}" ] || targets+=(kelm-loom)
cmake --build build/bench -j "${KELM_BENCH_JOBS:-$(nproc)}" --target "${targets[@]}"
echo "== kelm_bench_opcua_server"
build/bench/bench/kelm_bench_opcua_server "$@"
echo "== kelm_bench_opcua_server_latency"
build/bench/bench/kelm_bench_opcua_server_latency

if ! command -v node >/dev/null || [ ! -d scripts/peers/opcua/node_modules/node-opcua ]; then
  echo "== latency skipped: node-opcua is not installed (scripts/install-deps.sh)"
  exit 0
fi
port=${KELM_BENCH_PORT:-18093}
work=$(mktemp -d)
loom_pid=
trap '[ -n "$loom_pid" ] && kill "$loom_pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/data"
cp bench/opcua_server/flow.json "$work/data/flow.json"
sed -e "s|health_check_port: 3000|health_check_port: $port|" -e "s|data_dir: ./data|data_dir: $work/data|" \
  examples/config.yaml >"$work/config.yaml"
cat bench/opcua_server/opcua_server.yaml >>"$work/config.yaml"
"$loom" "$work/config.yaml" >"$work/stdout" 2>&1 &
loom_pid=$!
for _ in $(seq 100); do
  [ -s "$work/data/api_token" ] && curl -sf "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done
echo "== latency: record into the flow -> notification at a subscribed node-opcua client"
HOME="$work" OPCUA_CLIENT_PKI="$work/client-pki" node scripts/peers/opcua/latency.mjs \
  "http://127.0.0.1:$port" "$(tr -d '\r\n' <"$work/data/api_token")" "${KELM_BENCH_SAMPLES:-500}"
