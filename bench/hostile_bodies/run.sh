#!/usr/bin/env bash
# Resident memory under hostile request bodies: a 1.2 MB object of 100,000
# keys, a 5 MB string and a 10,000-deep array, each sent to every write route
# of the route table (send_bodies.py), KELM_BENCH_ROUNDS (10) rounds. Prints
# the idle figure and each round's beside the first; a last round more than
# KELM_BENCH_RSS_MARGIN_KB (51200) above the first fails the run (exit 1).
#
#   bench/hostile_bodies/run.sh [build-dir]      (default build/bench, a Release build)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/bench}
loom=${KELM_LOOM:-$build/apps/connector/kelm-loom}
rounds=${KELM_BENCH_ROUNDS:-10}
margin=${KELM_BENCH_RSS_MARGIN_KB:-51200}

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "hostile_bodies: $tool is not installed" >&2; exit 2; }
done
[ -x "$loom" ] || { echo "hostile_bodies: $loom is missing (scripts/bench.sh builds it)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelm-hostile-bodies.XXXXXX")
loom_pid=""
cleanup() {
  [ -n "$loom_pid" ] && { kill "$loom_pid" 2>/dev/null || true; wait "$loom_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  while :; do p=$((20000 + RANDOM % 40000)); port_is_free "$p" && { echo "$p"; return; }; done
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

mkdir -p "$work/data"
port=$(free_port)
sed -e "s|@PORT@|$port|" -e "s|@DATA_DIR@|$work/data|" bench/hostile_bodies/config.yaml >"$work/config.yaml"
"$loom" "$work/config.yaml" >"$work/loom.log" 2>&1 &
loom_pid=$!
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break; sleep 0.05; done
curl -sf "http://127.0.0.1:$port/api/health" >/dev/null || { echo "hostile_bodies: the service did not start" >&2; cat "$work/loom.log" >&2; exit 1; }
token=$(tr -d '\r\n' <"$work/data/api_token")
idle=$(rss_kb "$loom_pid")

python3 bench/hostile_bodies/send_bodies.py apps/connector/src/iam/api_routes.cpp "$port" "$token" "$loom_pid" "$rounds" |
  tee "$work/rounds"
kill -0 "$loom_pid" 2>/dev/null || { echo "hostile_bodies: the service died" >&2; tail -20 "$work/loom.log" >&2; exit 1; }

first=$(awk '$1 == "round" && $2 == 1 {print $4}' "$work/rounds")
last=$(awk '$1 == "round" {v = $4} END {print v}' "$work/rounds")
echo
printf '%-8s %10s %10s %12s\n' round rss_MB first_MB above_first
printf '%-8s %10.1f %10s %12s\n' idle "$(bc -l <<<"$idle/1024")" - -
awk -v first="$first" '$1 == "round" {printf "%-8s %10.1f %10.1f %12.1f\n", $2, $4/1024, first/1024, ($4-first)/1024}' "$work/rounds"
if [ $((last - first)) -gt "$margin" ]; then
  echo "hostile_bodies: resident memory rose $(((last - first) / 1024)) MB over the rounds (limit $((margin / 1024)) MB)" >&2
  exit 1
fi
