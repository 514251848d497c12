#!/usr/bin/env bash
# The end-to-end benchmark (scripts/bench.sh e2e builds, then runs this):
# POST /api/ingest/bench/<id> through the four-node flow of flow.json (filter,
# DSL set, JavaScript transform, MQTT sink) into a local Mosquitto, beside
# its ceilings measured in the same run: a bare Beast server (one io_context
# per thread) that reads the same POST, and GET /api/health, and answers 200.
#
#   bench/e2e/run.sh [build-dir]      (default build/bench, a Release build)
#
# The servers run on the first half of the processors this script may use
# (its affinity mask), wrk, Mosquitto and the subscriber on the other half
# (one and one on two); a last flow row runs a fresh service on half the
# server processors, so that scaling with processors shows. Then a bare
# libmosquitto publisher (kelm_mqtt_publisher) feeds the same topic with as
# many records in flight as a flow row has connections: the rate the broker
# allows without the service, which the flow rows are also compared to.
# The subscriber (kelm_mqtt_counter) is started before the warm-up and
# counts what arrives on kelm/telemetry; after each row, once its count
# stops growing, it must equal the service's own count of records delivered
# to MQTT (the "mqtt" entry of GET /api/status), or the publisher's, and
# wrk's 200 answers may be below that count by at most the connection count
# (the requests in flight when wrk stops).
# At the end no record may have arrived twice or without what the flow adds.
# Beside the table, each of the service's rows says how many processors the
# service kept busy and names its five busiest threads, then the broker's
# share of a processor: one near a whole processor is what holds that row
# back (Mosquitto relays on one thread, so a broker near 100 % bounds the
# flow rows whatever the service could take).
# Any mismatch fails the run (exit 1) after the table is printed.
#
# KELM_BENCH_SECONDS (10) per row, KELM_BENCH_WARMUP (5) seconds of warm-up.
# KELM_BENCH_PERF=<dir>: after the measured rows, `perf record` the service
# under the ingest load (16 connections) and under GET /api/health, and print
# the top entries of each profile; then `perf sched record` the ingest load at
# 64 connections and print, for each kind of the service's threads, the time
# it ran, slept and waited for a processor (all kept in <dir>).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/bench}
loom=${KELM_LOOM:-$build/apps/connector/kelm-loom}
bare=$build/bench/kelm_http_health_server
counter=$build/bench/kelm_mqtt_counter
publisher=$build/bench/kelm_mqtt_publisher
secs=${KELM_BENCH_SECONDS:-10}
warmup=${KELM_BENCH_WARMUP:-5}
perf_dir=${KELM_BENCH_PERF:-}
topic=kelm/telemetry

for tool in wrk jq taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is not installed" >&2; exit 2; }
done
for bin in "$loom" "$bare" "$counter" "$publisher"; do
  [ -x "$bin" ] || { echo "e2e: $bin is missing (build with -DKELM_BENCH=ON)" >&2; exit 2; }
done

# The processors of this script's own affinity mask, so that a run under
# `taskset` keeps off the processors it was not given.
read -r -a cpus <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
cores=${#cpus[@]}
half=$((cores / 2 > 0 ? cores / 2 : 1))
cpu_list() { local IFS=,; echo "$*"; }
server_cpus=$(cpu_list "${cpus[@]:0:half}")
if [ "$cores" -gt 1 ]; then client_cpus=$(cpu_list "${cpus[@]:half}"); else client_cpus=${cpus[0]}; fi
wrk_threads=$((cores - half > 0 ? cores - half : 1))
clk_tck=$(getconf CLK_TCK)

work=$(mktemp -d "${TMPDIR:-/tmp}/kelm-e2e.XXXXXX")
pids=()
broker_dir=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -z "$broker_dir" ] || scripts/peers/mosquitto.sh stop "$broker_dir" || true
  rm -rf "$work"
}
trap cleanup EXIT

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  while :; do p=$((20000 + RANDOM % 40000)); port_is_free "$p" && { echo "$p"; return; }; done
}
wait_for_http() {  # url
  for _ in $(seq 200); do curl -sf "$1" >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "e2e: nothing answers $1" >&2
  return 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# "<name>/<tid> <ticks>" for every thread of a process, sorted.
thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s/%s %s\n' "$(tr ' ' _ <"$t/comm")" "${t##*/}" "$(awk '{print $14 + $15}' "$t/stat")"
  done 2>/dev/null | sort
}
# Between two thread_ticks files over <seconds>: the processors the whole
# service kept busy, then its five busiest threads, each as its share of one
# processor. A thread near 100 % holds its row back on its own; all of them
# together near the server processors' count mean the row is bound by the
# processor time a record costs.
busiest_threads() {
  local busy
  busy=$(join "$1" "$2" | awk -v h="$clk_tck" -v s="$3" '{ t += $3 - $2 } END { printf "%.1f", t / h / s }')
  printf '%s of %s processors busy; ' "$busy" "$4"
  join "$1" "$2" | awk -v h="$clk_tck" -v s="$3" '{ printf "%.0f %s\n", ($3 - $2) / h / s * 100, $1 }' |
    sort -rn | head -5 | awk '{ sub(/\/[0-9]+$/, "", $2); printf "%s%s %d%%", (NR > 1 ? ", " : ""), $2, $1 }'
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# --- broker, subscriber, service -------------------------------------------
# set_tcp_nodelay: the broker's acknowledgements are tiny packets; with
# Nagle's algorithm each waits for the previous one's TCP ack (up to 40 ms),
# and the ingest reply waits for the acknowledgement.
broker_env=$(MQTT_PEER_EXTRA_CONF=$'max_queued_messages 10000000\nmax_inflight_messages 65535\nset_tcp_nodelay true' \
  taskset -c "$client_cpus" scripts/peers/mosquitto.sh start)
broker_dir=$(sed -n 's/^MQTT_PEER_DIR=//p' <<<"$broker_env")
mqtt_port=$(sed -n 's/^MQTT_PEER_PORT=//p' <<<"$broker_env")
broker_pid=$(cat "$broker_dir/pid")

taskset -c "$client_cpus" "$counter" "$mqtt_port" "$topic" "$work/counts" >"$work/counter.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/counts" ] && break; sleep 0.05; done
[ -s "$work/counts" ] || { cat "$work/counter.log" >&2; echo "e2e: the subscriber did not subscribe" >&2; exit 1; }

port=$(free_port)
mkdir -p "$work/data"
cp bench/e2e/flow.json "$work/data/flow.json"
sed -e "s|@PORT@|$port|" -e "s|@DATA_DIR@|$work/data|" -e "s|@MQTT_PORT@|$mqtt_port|" \
  bench/e2e/config.yaml >"$work/config.yaml"
# start_loom <cpus>: the service on those processors, once it answers.
start_loom() {
  taskset -c "$1" "$loom" "$work/config.yaml" >>"$work/loom.log" 2>&1 &
  loom_pid=$!
  pids+=("$loom_pid")
  for _ in $(seq 200); do [ -s "$work/data/api_token" ] && break; sleep 0.05; done
  wait_for_http "http://127.0.0.1:$port/api/health" || { tail -20 "$work/loom.log" >&2; exit 1; }
}
start_loom "$server_cpus"
KELM_BENCH_TOKEN=$(tr -d '\r\n' <"$work/data/api_token")
export KELM_BENCH_TOKEN

status_json() {
  curl -sf -H "Authorization: Bearer $KELM_BENCH_TOKEN" "http://127.0.0.1:$port/api/status"
}
delivered() {
  status_json | jq -e '[.sinks[] | select(.name == "mqtt")][0].published' ||
    { echo "e2e: GET /api/status names no mqtt sink" >&2; return 1; }
}
arrived() { cut -d' ' -f1 "$work/counts"; }

# Waits until neither the subscriber's count nor the service's grows
# ("settle subscriber": the subscriber's alone, once the service is gone).
settle() {
  local last="" now
  for _ in $(seq 120); do
    now=$(arrived)
    [ "${1:-}" = subscriber ] || now="$now $(delivered)"
    [ "$now" = "$last" ] && return 0
    last=$now
    sleep 0.5
  done
  echo "e2e: counts still growing after 60 s" >&2
}

# One record first: a flow that does not load or shape shows here.
probe=$(curl -s -o "$work/probe" -w '%{http_code}' -H "Authorization: Bearer $KELM_BENCH_TOKEN" \
  -H 'Content-Type: application/json' "http://127.0.0.1:$port/api/ingest/bench/M1" \
  --data '{"source":"bench","timestamp":"2026-12-18T04:00:00.000Z","machine":{"id":"M1"},"status":{"state":"running"},"metadata":{"temp":21.5,"seq":"probe"}}')
settle
if [ "$probe" != 200 ] || [ "$(arrived)" != 1 ] || [ "$(cut -d' ' -f3 "$work/counts")" != 0 ]; then
  echo "e2e: the probe record was answered $probe ($(cat "$work/probe")) and arrived $(arrived) times" >&2
  tail -20 "$work/loom.log" >&2
  exit 1
fi
sleep 1
rss_idle=$(rss_kb "$loom_pid")

# --- rows --------------------------------------------------------------------
failed=0
rows=()
threads=()
declare -A rate

# wrk against 127.0.0.1:<port>: conns load machines port row -> the script's lines.
run_wrk() {
  KELM_BENCH_LOAD=$2 KELM_BENCH_MACHINES=$3 KELM_BENCH_ROW=$5 taskset -c "$client_cpus" \
    wrk -t"$((wrk_threads < $1 ? wrk_threads : $1))" -c"$1" -d"${secs}s" -s bench/e2e/load.lua \
    "http://127.0.0.1:$4" | grep -E '^(requests/s|p50_ms|p90_ms|p99_ms|ok|errors) '
}
field() { awk -v k="$1" '$1 == k {print $2}' <<<"$2"; }

# Appends the service's RSS to rss.samples every 0.2 s until stopped.
sample_rss() {
  while kill -0 "$loom_pid" 2>/dev/null; do
    rss_kb "$loom_pid" >>"$work/rss.samples"
    sleep 0.2
  done
}

# key label conns load machines server-pid server-port counted(yes|no)
row() {
  local key=$1 label=$2 conns=$3 load=$4 machines=$5 pid=$6 p=$7 counted=$8
  local cpu0 cpu1 out before_d before_a d a ok check="" sampler
  if [ "$counted" = yes ]; then before_d=$(delivered); before_a=$(arrived); fi
  cpu0=$(cpu_ticks "$pid")
  if [ "$pid" = "$loom_pid" ]; then
    sample_rss & sampler=$!
    thread_ticks "$pid" >"$work/threads.before"
    broker0=$(cpu_ticks "$broker_pid")
  fi
  local started=$EPOCHREALTIME
  out=$(run_wrk "$conns" "$load" "$machines" "$p" "$key")
  if [ -n "${sampler:-}" ]; then
    kill "$sampler"; wait "$sampler" 2>/dev/null || true
    thread_ticks "$pid" >"$work/threads.after"
    local span broker
    span=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
    broker=$(awk -v t=$(($(cpu_ticks "$broker_pid") - broker0)) -v h="$clk_tck" -v s="$span" \
      'BEGIN { printf "broker %.0f%%", t / h / s * 100 }')
    [ "$key" = warm ] || threads+=("$label, $conns connections: $(busiest_threads "$work/threads.before" \
      "$work/threads.after" "$span" "$(python3 -c "import os; print(len(os.sched_getaffinity($pid)))")"); $broker")
  fi
  ok=$(field ok "$out")
  if [ "$counted" = yes ]; then
    settle
    d=$(($(delivered) - before_d))
    a=$(($(arrived) - before_a))
    check="wrk 200s $ok, delivered $d, arrived $a"
    if [ "$a" -ne "$d" ] || [ "$ok" -gt "$d" ] || [ "$d" -gt $((ok + conns)) ]; then
      check="$check: MISMATCH"
      failed=1
    fi
  else
    d=$ok
  fi
  cpu1=$(cpu_ticks "$pid")
  rate[$key]=$(field requests/s "$out")
  [ "$(field errors "$out")" = 0 ] || { check="$check; $(field errors "$out") errors"; failed=1; }
  [ "$key" = warm ] && return 0
  rows+=("$(printf '%s|%s|%s|%s|%s|%s|%s|%s|%s' "$key" "$label" "$conns" "${rate[$key]}" \
    "$(field p50_ms "$out")" "$(field p90_ms "$out")" "$(field p99_ms "$out")" \
    "$(awk -v t=$((cpu1 - cpu0)) -v h="$clk_tck" -v n="$d" 'BEGIN { printf "%.3f", n ? t / h / n * 1000 : 0 }')" \
    "$check")")
}

echo "== end-to-end benchmark: $cores processors, servers on $server_cpus, wrk/Mosquitto/subscriber on $client_cpus, ${secs} s a row"
secs_row=$secs
secs=$warmup
row warm warm-up 16 ingest 16 "$loom_pid" "$port" yes
secs=$secs_row
row flow16 "flow, 16 machines" 16 ingest 16 "$loom_pid" "$port" yes
row flow64 "flow, 16 machines" 64 ingest 16 "$loom_pid" "$port" yes
row m1 "flow, M1 only" 16 ingest 1 "$loom_pid" "$port" yes
row health "GET /api/health" 64 get 16 "$loom_pid" "$port" no
rss_load=$(sort -n "$work/rss.samples" | tail -1)

if [ -n "$perf_dir" ]; then
  command -v perf >/dev/null || { echo "e2e: perf is not installed" >&2; exit 2; }
  mkdir -p "$perf_dir"
  for what in ingest get; do
    (sleep 1; perf record -F 999 -g -p "$loom_pid" -o "$perf_dir/$what.data" -- sleep $((secs > 3 ? secs - 2 : 1)) >/dev/null 2>&1) &
    run_wrk $([ $what = ingest ] && echo 16 || echo 64) "$what" 16 "$port" "perf-$what" >/dev/null
    wait $!
    echo "== profile of the service under $what ($perf_dir/$what.data), top entries (self)"
    perf report -i "$perf_dir/$what.data" --no-children --stdio --percent-limit 1 2>/dev/null |
      grep -E '^ +[0-9.]+%' | head -25
  done
  # Where the threads wait, beside where they run: the scheduler's record of
  # the ingest load at 64 connections, summed by kind of thread (a numbered
  # thread's number dropped). "delay" is time a thread was ready to run but
  # had no processor, which grows once the server processors are all busy.
  (sleep 1; perf sched record -o "$perf_dir/sched.data" -- sleep 2 >/dev/null 2>&1) &
  run_wrk 64 ingest 16 "$port" perf-sched >/dev/null
  wait $!
  echo "== the service's threads under ingest at 64 connections ($perf_dir/sched.data), 2 s, ms by kind"
  printf "%-18s %7s %10s %10s %10s\n" threads count running asleep delay
  perf sched timehist -i "$perf_dir/sched.data" 2>/dev/null | awk -v pid="$loom_pid" '
    NR > 3 && index($3, "/" pid "]") {
      kind = $3; sub(/\[.*/, "", kind); sub(/-[0-9]+$/, "", kind)
      tid = $3; sub(/\/.*/, "", tid)
      if (!((kind, tid) in seen)) { seen[kind, tid] = 1; threads[kind]++ }
      wait_ms[kind] += $4; delay_ms[kind] += $5; run_ms[kind] += $6
    }
    END {
      for (k in threads) printf "%-18s %7d %10.1f %10.1f %10.1f\n", k, threads[k], run_ms[k], wait_ms[k], delay_ms[k]
    }' | sort -k3 -rn
fi
# Read after the profiling load too: its records reach the subscriber as
# well and count in the totals checked below.
settle
read -r total distinct unshaped <"$work/counts"
service_total=$(delivered)
kill "$loom_pid"
wait "$loom_pid" 2>/dev/null || true

# The same flow on half the server processors: how the path scales with
# processors, in the same run. Its records join the totals checked below.
if [ "$half" -gt 1 ]; then
  start_loom "$(cpu_list "${cpus[@]:0:half/2}")"
  row half64 "flow, $((half / 2)) of $half CPUs" 64 ingest 16 "$loom_pid" "$port" yes
  service_total=$((service_total + $(delivered)))
  kill "$loom_pid"
  wait "$loom_pid" 2>/dev/null || true
  read -r total distinct unshaped <"$work/counts"
fi

# The broker's ceiling: a bare publisher into the same broker and topic,
# with as many records in flight as a flow row has connections. Its records
# reach the subscriber too and join the totals checked below
# (published_total beside service_total).
# publisher_row key label in-flight
publisher_row() {
  local key=$1 label=$2 window=$3 before_a out b0 started span n a check
  before_a=$(arrived)
  b0=$(cpu_ticks "$broker_pid")
  started=$EPOCHREALTIME
  out=$(taskset -c "$client_cpus" "$publisher" "$mqtt_port" "$topic" "$window" "$secs" "$key")
  span=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
  n=$(field published "$out")
  rate[$key]=$(field messages/s "$out")
  published_total=$((published_total + n))
  settle subscriber
  a=$(($(arrived) - before_a))
  check="published $n, arrived $a, $(awk -v t=$(($(cpu_ticks "$broker_pid") - b0)) -v h="$clk_tck" -v s="$span" \
    'BEGIN { printf "broker %.0f%%", t / h / s * 100 }')"
  if [ "$a" -ne "$n" ]; then check="$check: MISMATCH"; failed=1; fi
  rows+=("$(printf '%s|%s|%s|%s|-|-|-|-|%s' "$key" "$label" "$window" "${rate[$key]}" "$check")")
}
published_total=0
publisher_row broker16 "bare MQTT publisher" 16
publisher_row broker64 "bare MQTT publisher" 64
read -r total distinct unshaped <"$work/counts"

bare_port=$(free_port)
taskset -c "$server_cpus" "$bare" bare "$bare_port" "$half" >"$work/bare.log" 2>&1 &
bare_pid=$!
pids+=("$bare_pid")
wait_for_http "http://127.0.0.1:$bare_port/api/health"
row bare16 "bare Beast POST" 16 ingest 16 "$bare_pid" "$bare_port" no
row bare64 "bare Beast POST" 64 ingest 16 "$bare_pid" "$bare_port" no
row bareget "bare Beast GET" 64 get 16 "$bare_pid" "$bare_port" no

# --- table -------------------------------------------------------------------
declare -A ceiling=([flow16]=bare16 [flow64]=bare64 [m1]=bare16 [health]=bareget [half64]=bare64)
printf '%-18s %5s %11s %8s %8s %8s %9s %7s  %s\n' row conns requests/s "p50 ms" "p90 ms" "p99 ms" "CPU s/1k" ratio \
  "records (wrk 200s, service delivered to MQTT, subscriber)"
for r in "${rows[@]}"; do
  IFS='|' read -r key label conns rps p50 p90 p99 cpu check <<<"$r"
  ratio="-"
  [ -z "${ceiling[$key]:-}" ] || ratio=$(awk -v a="$rps" -v b="${rate[${ceiling[$key]}]}" 'BEGIN { printf "%.3f", a / b }')
  printf '%-18s %5s %11s %8s %8s %8s %9s %7s  %s\n' "$label" "$conns" "$rps" "$p50" "$p90" "$p99" "$cpu" "$ratio" "$check"
done
echo "ratios: flow rows to the bare POST row of the same connections (M1 only to 16), GET /api/health to the bare GET"
[ -z "${rate[half64]:-}" ] || awk -v a="${rate[flow64]}" -v b="${rate[half64]}" -v n="$half" \
  'BEGIN { printf "scaling: 64 connections on %d server processors give %.2f times the rate on %d\n", n, a / b, n / 2 }'
[ -z "${rate[flow16]:-}" ] || awk -v a="${rate[flow64]}" -v b="${rate[flow16]}" \
  'BEGIN { printf "scaling: 64 connections give %.2f times the rate of 16\n", a / b }'
awk -v a="${rate[flow16]}" -v b="${rate[broker16]}" -v c="${rate[flow64]}" -v d="${rate[broker64]}" \
  'BEGIN { printf "broker: the flow reaches %.3f (16 connections) and %.3f (64) of the bare publisher with as many in flight\n", a / b, c / d }'
echo "service RSS: idle $(mb "$rss_idle") MB, under load $(mb "$rss_load") MB (peak of samples every 0.2 s)"
echo "busiest threads of the service and the broker, each as its share of one processor:"
for line in "${threads[@]}"; do echo "  $line"; done
echo "MQTT: service delivered $service_total, the bare publisher $published_total, subscriber received $total" \
  "($distinct distinct, $unshaped without the flow's fields)"
if [ "$total" -ne $((service_total + published_total)) ] || [ "$distinct" -ne "$total" ] || [ "$unshaped" -ne 0 ]; then
  echo "e2e: records lost, doubled or unshaped"
  failed=1
fi
[ "$failed" = 0 ] && echo "e2e: every record arrived once" || { echo "e2e: FAILED" >&2; exit 1; }
