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
# shellcheck source=lib.sh
. "$here/lib.sh"

start() {
  command -v node >/dev/null || { echo "soap.sh: node is not installed" >&2; exit 77; }
  [ -d "$here/soap/node_modules/soap" ] ||
    { echo "soap.sh: the soap package is not installed (run scripts/install-deps.sh)" >&2; exit 77; }
  peer_start_node kelm-soap-peer "$here/soap/server.mjs" server.log url ||
    { echo "soap.sh: the service did not start" >&2; exit 1; }
  echo "SOAP_PEER_DIR=$peer_dir"
  echo "SOAP_PEER_URL=$(cat "$peer_dir/url")"
  echo "SOAP_PEER_PID=$peer_pid"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) peer_stop "${2:?usage: soap.sh stop DIR}" kelm-soap-peer soap.sh ;;
  *) echo "usage: soap.sh start | stop DIR" >&2; exit 2 ;;
esac
