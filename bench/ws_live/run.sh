#!/usr/bin/env bash
# The live stream under a viewer that stops reading: KELM_BENCH_RECORDS
# (400,000) records through POST /api/ingest/bench/<id> into the live hub
# (flow.json), once with no viewer and once with a viewer of /api/ws/live
# that reads nothing for KELM_BENCH_STALL (20) seconds while they pass
# (slow_client.py). Each run starts a fresh service and samples its resident
# memory every 0.2 s; the run with the stalled viewer must peak within
# KELM_BENCH_RSS_MARGIN_KB (10240) of the run without it, and the service
# must log that the viewer lagged. Any miss fails the run (exit 1).
#
#   bench/ws_live/run.sh [build-dir]      (default build/bench, a Release build)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/bench}
loom=${KELM_LOOM:-$build/apps/connector/kelm-loom}
records=${KELM_BENCH_RECORDS:-400000}
stall=${KELM_BENCH_STALL:-20}
margin=${KELM_BENCH_RSS_MARGIN_KB:-10240}
threads=2
conns=16

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "ws_live: $tool is not installed" >&2; exit 2; }
done
[ -x "$loom" ] || { echo "ws_live: $loom is missing (scripts/bench.sh builds it)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelm-ws-live.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  while :; do p=$((20000 + RANDOM % 40000)); port_is_free "$p" && { echo "$p"; return; }; done
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# run NAME with-viewer(yes|no): prints "peak_kb idle_kb requests viewer_messages lagged_lines"
run() {
  local name=$1 viewer=$2 dir="$work/$1" port loom_pid sampler token client_pid="" wrk_pid out received=-
  mkdir -p "$dir/data"
  port=$(free_port)
  cp bench/ws_live/flow.json "$dir/data/flow.json"
  sed -e "s|@PORT@|$port|" -e "s|@DATA_DIR@|$dir/data|" bench/ws_live/config.yaml >"$dir/config.yaml"
  "$loom" "$dir/config.yaml" >"$dir/loom.log" 2>&1 &
  loom_pid=$!
  pids+=("$loom_pid")
  for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break; sleep 0.05; done
  token=$(tr -d '\r\n' <"$dir/data/api_token")
  local idle
  idle=$(rss_kb "$loom_pid")
  if [ "$viewer" = yes ]; then
    python3 bench/ws_live/slow_client.py "$port" "$token" "$stall" "$dir/ready" >"$dir/viewer.out" &
    client_pid=$!
    pids+=("$client_pid")
    for _ in $(seq 100); do [ -e "$dir/ready" ] && break; sleep 0.05; done
    [ -e "$dir/ready" ] || { echo "ws_live: the viewer did not connect" >&2; exit 1; }
  fi
  (while kill -0 "$loom_pid" 2>/dev/null; do rss_kb "$loom_pid" >>"$dir/rss"; sleep 0.2; done) &
  sampler=$!
  # wrk ends only at its -d or on SIGINT: it is interrupted once every
  # thread has had its share answered, and then prints its summary.
  mkdir -p "$dir/done"
  KELM_BENCH_TOKEN=$token KELM_BENCH_RECORDS=$records KELM_BENCH_THREADS=$threads KELM_BENCH_DONE_DIR=$dir/done \
    wrk -t"$threads" -c"$conns" -d600s -s bench/ws_live/post.lua "http://127.0.0.1:$port" >"$dir/wrk.out" &
  wrk_pid=$!
  pids+=("$wrk_pid")
  while kill -0 "$wrk_pid" 2>/dev/null && [ "$(find "$dir/done" -type f | wc -l)" -lt "$threads" ]; do sleep 0.2; done
  kill -INT "$wrk_pid" 2>/dev/null || true
  wait "$wrk_pid" || true
  out=$(cat "$dir/wrk.out")
  if [ -n "$client_pid" ]; then
    wait "$client_pid" || true
    received=$(cat "$dir/viewer.out")
  fi
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  kill "$loom_pid" 2>/dev/null || true
  wait "$loom_pid" 2>/dev/null || true
  printf '%s %s %s %s %s\n' "$(sort -n "$dir/rss" | tail -1)" "$idle" \
    "$(awk '$1 == "requests" {print $2}' <<<"$out")" "$received" \
    "$(grep -c 'WebSocket client lagged, skipped' "$dir/loom.log" || true)"
  [ "$(awk '$1 == "errors" {print $2}' <<<"$out")" = 0 ] || echo "ws_live: $name had errors: $out" >&2
}

echo "== live stream with a stalled viewer: $records records, viewer stalled ${stall} s"
read -r peak_a idle_a req_a _ _ <<<"$(run plain no)"
read -r peak_b idle_b req_b got_b lag_b <<<"$(run stalled yes)"
printf '%-22s %10s %10s %10s %10s\n' run requests idle_MB peak_MB viewer_msgs
printf '%-22s %10s %10.1f %10.1f %10s\n' "no viewer" "$req_a" "$(bc -l <<<"$idle_a/1024")" "$(bc -l <<<"$peak_a/1024")" -
printf '%-22s %10s %10.1f %10.1f %10s\n' "stalled viewer" "$req_b" "$(bc -l <<<"$idle_b/1024")" "$(bc -l <<<"$peak_b/1024")" "$got_b"
echo "lagged warnings logged: $lag_b"
failed=0
if [ $((peak_b - peak_a)) -gt "$margin" ]; then
  echo "ws_live: the stalled viewer raised the peak by $(((peak_b - peak_a) / 1024)) MB (limit $((margin / 1024)) MB)" >&2
  failed=1
fi
[ "$lag_b" -gt 0 ] || { echo "ws_live: no lagged warning was logged" >&2; failed=1; }
exit $failed
