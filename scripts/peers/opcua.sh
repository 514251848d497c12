#!/usr/bin/env bash
# A throw-away OPC UA server for tests (scripts/peers/opcua/, the npm package
# node-opcua): loopback, a free port, a temporary directory holding its
# certificate store; security policy None only unless asked for more.
#
#   opcua.sh start server   starts it and prints KEY=VALUE lines:
#                           OPCUA_PEER_DIR, OPCUA_PEER_ENDPOINT, OPCUA_PEER_PID
#   opcua.sh stop DIR       stops the server started in DIR, removes DIR
#
# Optional environment: OPCUA_PEER_PORT (free port), OPCUA_PEER_MAX_NODES_PER_READ
# (the server's maxNodesPerRead operation limit, none by default),
# OPCUA_PEER_BIG_BYTES (size of the ByteString ns=1;s=Big, 200000),
# OPCUA_PEER_TICKS (how many ns=1;s=Tick<i> variables change every 100 ms, 0),
# OPCUA_PEER_MAX_SUBSCRIPTIONS (the server's subscription limit, none), and the
# security settings listed in opcua/server.mjs (OPCUA_PEER_SECURITY, ...).
# The variables it serves are listed in opcua/server.mjs. DIR/requests.log has
# one "Read <count>" line per Read request.
# Exits 77 when Node.js or node-opcua are not installed
# (scripts/install-deps.sh installs them).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/process_alive.sh"

start() {
  [ "${1:-}" = server ] || { echo "usage: opcua.sh start server" >&2; exit 2; }
  command -v node >/dev/null || { echo "opcua.sh: node is not installed" >&2; exit 77; }
  [ -d "$here/opcua/node_modules/node-opcua" ] ||
    { echo "opcua.sh: node-opcua is not installed (run scripts/install-deps.sh)" >&2; exit 77; }
  local dir pid
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kelm-opcua-peer.XXXXXX")
  # setsid: the server outlives this script and is not hit by the caller's
  # terminal signals; its output goes to a file so that a caller reading our
  # output is not kept waiting by it.
  # Node refuses PKCS#1 v1.5 private decryption, which Basic128Rsa15 needs.
  local flags=()
  [ "${OPCUA_PEER_DEPRECATED:-}" = 1 ] && flags+=(--security-revert=CVE-2023-46809)
  HOME="$dir" setsid node "${flags[@]}" "$here/opcua/server.mjs" "$dir" >"$dir/server.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$dir/pid"
  for _ in $(seq 1 600); do
    if [ -s "$dir/endpoint" ]; then
      echo "OPCUA_PEER_DIR=$dir"
      echo "OPCUA_PEER_ENDPOINT=$(cat "$dir/endpoint")"
      echo "OPCUA_PEER_PID=$pid"
      return 0
    fi
    process_alive "$pid" || break
    sleep 0.1
  done
  cat "$dir/server.log" >&2 || true
  echo "opcua.sh: the server did not start" >&2
  kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
  exit 1
}

stop() {
  local dir=${1:?usage: opcua.sh stop DIR} pid
  case "$dir" in */kelm-opcua-peer.*) ;; *) echo "opcua.sh: $dir is not a peer directory" >&2; exit 2 ;; esac
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    if kill "$pid" 2>/dev/null; then
      for _ in $(seq 1 50); do
        process_alive "$pid" || break
        sleep 0.1
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: opcua.sh start server | stop DIR" >&2; exit 2 ;;
esac
