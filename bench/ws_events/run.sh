#!/usr/bin/env bash
# The live event feed's fan-out: KELM_BENCH_CLIENTS (50) readers of
# /api/ws/events while records arrive at a steady KELM_BENCH_RATE (500) a
# second for KELM_BENCH_SECS (10) seconds through POST /api/ingest/bench/<id>,
# each made into one guest.updated event for the feed (flow.json). Run once
# with only the readers and once with one more client that reads nothing
# until publishing ends (fanout.py). Each run starts a fresh service and
# samples its resident memory every 0.2 s. Printed: the events delivered
# against published times readers (the ceiling), as a ratio, the lag
# warnings, and both peaks. The run with the stalled client must peak within
# KELM_BENCH_RSS_MARGIN_KB (10240) of the other and log that client's lag.
# Any miss fails the run (exit 1).
#
#   bench/ws_events/run.sh [build-dir]      (default build/bench, a Release build)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/bench}
loom=${KELM_LOOM:-$build/apps/connector/kelm-loom}
clients=${KELM_BENCH_CLIENTS:-50}
rate=${KELM_BENCH_RATE:-500}
secs=${KELM_BENCH_SECS:-10}
margin=${KELM_BENCH_RSS_MARGIN_KB:-10240}

for tool in curl python3 bc; do
  command -v "$tool" >/dev/null || { echo "ws_events: $tool is not installed" >&2; exit 2; }
done
[ -x "$loom" ] || { echo "ws_events: $loom is missing (scripts/bench.sh builds it)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelm-ws-events.XXXXXX")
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

# run NAME STALLED(0|1): prints "peak_kb published delivered expected slowest seconds stalled_got lagged_lines"
run() {
  local name=$1 stalled=$2 dir="$work/$1" port loom_pid sampler token out
  mkdir -p "$dir/data"
  port=$(free_port)
  cp bench/ws_events/flow.json "$dir/data/flow.json"
  sed -e "s|@PORT@|$port|" -e "s|@DATA_DIR@|$dir/data|" bench/ws_events/config.yaml >"$dir/config.yaml"
  "$loom" "$dir/config.yaml" >"$dir/loom.log" 2>&1 &
  loom_pid=$!
  pids+=("$loom_pid")
  for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break; sleep 0.05; done
  token=$(tr -d '\r\n' <"$dir/data/api_token")
  (while kill -0 "$loom_pid" 2>/dev/null; do rss_kb "$loom_pid" >>"$dir/rss"; sleep 0.2; done) &
  sampler=$!
  out=$(python3 bench/ws_events/fanout.py "$port" "$token" "$clients" "$rate" "$secs" "$stalled") || {
    echo "ws_events: $name: the clients failed" >&2
    tail -5 "$dir/loom.log" >&2
    exit 1
  }
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  kill "$loom_pid" 2>/dev/null || true
  wait "$loom_pid" 2>/dev/null || true
  printf '%s %s %s\n' "$(sort -n "$dir/rss" | tail -1)" "$out" \
    "$(grep -c 'event WebSocket client lagged, skipped' "$dir/loom.log" || true)"
}

echo "== live event feed: $clients readers, $rate events/s for $secs s"
read -r peak_a pub_a got_a want_a slow_a secs_a _ lag_a <<<"$(run readers 0)"
read -r peak_b pub_b got_b want_b slow_b secs_b stalled_got lag_b <<<"$(run stalled 1)"
printf '%-22s %10s %12s %12s %8s %10s %8s %8s\n' run published delivered ceiling ratio slowest lagged peak_MB
for r in a b; do
  name="readers only"; [ $r = b ] && name="one client stalled"
  eval "pub=\$pub_$r got=\$got_$r want=\$want_$r slow=\$slow_$r lag=\$lag_$r peak=\$peak_$r secs_r=\$secs_$r"
  printf '%-22s %10s %12s %12s %8.3f %10s %8s %8.1f\n' "$name" "$pub" "$got" "$want" \
    "$(bc -l <<<"$got/$want")" "$slow" "$lag" "$(bc -l <<<"$peak/1024")"
done
echo "the stalled client, reading on afterwards, got $stalled_got of $pub_b"
printf 'delivered per second (readers only): %.0f\n' "$(bc -l <<<"$got_a/$secs_a")"
printf 'peak memory, stalled client against readers only: %.3f\n' "$(bc -l <<<"$peak_b/$peak_a")"
failed=0
if [ $((peak_b - peak_a)) -gt "$margin" ]; then
  echo "ws_events: the stalled client raised the peak by $(((peak_b - peak_a) / 1024)) MB (limit $((margin / 1024)) MB)" >&2
  failed=1
fi
[ "$lag_b" -gt 0 ] || { echo "ws_events: no lagged warning was logged for the stalled client" >&2; failed=1; }
exit $failed
