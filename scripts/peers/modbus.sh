#!/usr/bin/env bash
# A throw-away Modbus TCP server for tests (scripts/peers/modbus/, the npm
# package jsmodbus) on a free loopback port.
#
#   modbus.sh start    starts it and prints MODBUS_PEER_DIR, MODBUS_PEER_PORT
#                      and MODBUS_PEER_PID lines
#   modbus.sh stop DIR stops the server started in DIR, removes DIR
#
# What the server holds and how it drops out: scripts/peers/modbus/server.mjs.
# Exits 77 when Node.js or jsmodbus is not installed (scripts/install-deps.sh
# installs it).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

start() {
  command -v node >/dev/null || { echo "modbus.sh: node is not installed" >&2; exit 77; }
  [ -d "$here/modbus/node_modules/jsmodbus" ] ||
    { echo "modbus.sh: jsmodbus is not installed (run scripts/install-deps.sh)" >&2; exit 77; }
  local dir pid
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kelm-modbus-peer.XXXXXX")
  setsid node "$here/modbus/server.mjs" "$dir" >"$dir/server.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$dir/pid"
  for _ in $(seq 1 200); do
    if [ -s "$dir/port" ]; then
      echo "MODBUS_PEER_DIR=$dir"
      echo "MODBUS_PEER_PORT=$(cat "$dir/port")"
      echo "MODBUS_PEER_PID=$pid"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/server.log" >&2 || true
  echo "modbus.sh: the server did not start" >&2
  kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
  exit 1
}

stop() {
  local dir=${1:?usage: modbus.sh stop DIR} pid
  case "$dir" in */kelm-modbus-peer.*) ;; *) echo "modbus.sh: $dir is not a peer directory" >&2; exit 2 ;; esac
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    if kill "$pid" 2>/dev/null; then
      for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: modbus.sh start | stop DIR" >&2; exit 2 ;;
esac
