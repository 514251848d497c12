#!/usr/bin/env bash
# A throw-away SOAP service for tests (scripts/peers/soap/, the npm package
# soap): plain HTTP on loopback, a free port, a temporary directory.
#
#   soap.sh start        starts it and prints KEY=VALUE lines:
#                        SOAP_PEER_DIR, SOAP_PEER_URL, SOAP_PEER_PID
#   soap.sh stop DIR     stops the service started in DIR, removes DIR
#
# Paths: /orders11?wsdl and /orders12?wsdl give the WSDL (a SOAP 1.1 and a
# SOAP 1.2 port of one port type); POST /orders11 and /orders12 call GetOrder,
# whose id "bad" answers a Fault of that version; /large.wsdl answers one byte
# more than 4 MiB and /missing.wsdl 404. DIR/server.log holds one line per
# request. Optional environment: SOAP_PEER_PORT (free port).
# Exits 77 when Node.js or the npm packages are not installed
# (scripts/install-deps.sh installs them).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

start() {
  command -v node >/dev/null || { echo "soap.sh: node is not installed" >&2; exit 77; }
  [ -d "$here/soap/node_modules/soap" ] ||
    { echo "soap.sh: the soap package is not installed (run scripts/install-deps.sh)" >&2; exit 77; }
  local dir pid
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kelm-soap-peer.XXXXXX")
  # setsid: the service outlives this script and is not hit by the caller's
  # terminal signals; its output goes to a file so that a caller reading our
  # output is not kept waiting by it.
  setsid node "$here/soap/server.mjs" "$dir" >"$dir/server.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$dir/pid"
  for _ in $(seq 1 200); do
    if [ -s "$dir/url" ]; then
      echo "SOAP_PEER_DIR=$dir"
      echo "SOAP_PEER_URL=$(cat "$dir/url")"
      echo "SOAP_PEER_PID=$pid"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/server.log" >&2 || true
  echo "soap.sh: the service did not start" >&2
  kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
  exit 1
}

stop() {
  local dir=${1:?usage: soap.sh stop DIR} pid
  case "$dir" in */kelm-soap-peer.*) ;; *) echo "soap.sh: $dir is not a peer directory" >&2; exit 2 ;; esac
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
  start) shift; start "$@" ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: soap.sh start | stop DIR" >&2; exit 2 ;;
esac
