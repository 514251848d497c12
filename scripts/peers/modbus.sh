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
# shellcheck source=lib.sh
. "$here/lib.sh"

start() {
  command -v node >/dev/null || { echo "modbus.sh: node is not installed" >&2; exit 77; }
  [ -d "$here/modbus/node_modules/jsmodbus" ] ||
    { echo "modbus.sh: jsmodbus is not installed (run scripts/install-deps.sh)" >&2; exit 77; }
  peer_start_node kelm-modbus-peer "$here/modbus/server.mjs" server.log port ||
    { echo "modbus.sh: the server did not start" >&2; exit 1; }
  echo "MODBUS_PEER_DIR=$peer_dir"
  echo "MODBUS_PEER_PORT=$(cat "$peer_dir/port")"
  echo "MODBUS_PEER_PID=$peer_pid"
}

case "${1:-}" in
  start) start ;;
  stop) peer_stop "${2:?usage: modbus.sh stop DIR}" kelm-modbus-peer modbus.sh ;;
  *) echo "usage: modbus.sh start | stop DIR" >&2; exit 2 ;;
esac
