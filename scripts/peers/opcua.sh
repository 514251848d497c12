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
# OPCUA_PEER_OPTIMISE=1 keeps V8's optimising compiler (for the benchmarks):
# a test's server lives seconds, and that compiler cost more of its
# processor time than it saved, about a fifth.
# The variables it serves are listed in opcua/server.mjs. DIR/requests.log has
# one "Read <count>" line per Read request.
# Exits 77 when Node.js or node-opcua are not installed
# (scripts/install-deps.sh installs them).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

start() {
  [ "${1:-}" = server ] || { echo "usage: opcua.sh start server" >&2; exit 2; }
  command -v node >/dev/null || { echo "opcua.sh: node is not installed" >&2; exit 77; }
  [ -d "$here/opcua/node_modules/node-opcua" ] ||
    { echo "opcua.sh: node-opcua is not installed (run scripts/install-deps.sh)" >&2; exit 77; }
  # Node refuses PKCS#1 v1.5 private decryption, which Basic128Rsa15 needs.
  local flags=()
  [ "${OPCUA_PEER_DEPRECATED:-}" = 1 ] && flags+=(--security-revert=CVE-2023-46809)
  [ "${OPCUA_PEER_OPTIMISE:-}" = 1 ] || flags+=(--no-opt)
  peer_new_dir kelm-opcua-peer
  # HOME in DIR: what node-opcua writes under the home directory stays there.
  peer_spawn "$peer_dir" server.log env HOME="$peer_dir" node "${flags[@]}" "$here/opcua/server.mjs" "$peer_dir"
  peer_wait_ready 60 test -s "$peer_dir/endpoint" || peer_give_up "$peer_dir" server.log "opcua.sh: the server did not start"
  echo "OPCUA_PEER_DIR=$peer_dir"
  echo "OPCUA_PEER_ENDPOINT=$(cat "$peer_dir/endpoint")"
  echo "OPCUA_PEER_PID=$peer_pid"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) peer_stop "${2:?usage: opcua.sh stop DIR}" kelm-opcua-peer opcua.sh ;;
  *) echo "usage: opcua.sh start server | stop DIR" >&2; exit 2 ;;
esac
