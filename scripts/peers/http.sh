#!/usr/bin/env bash
# A throw-away HTTP peer for the outbound-call tests (scripts/peers/http/, on
# the npm packages jose and oauth-1.0a): plain HTTP on loopback, a free port,
# a temporary directory. One module per service family in http/services/:
# an OAuth 2.0 token endpoint (client secret or JWT assertion), a login API
# with refresh, an OAuth 1.0a signature check and a protected resource, and
# stand-ins for the alert channels and the health report endpoint.
#
#   http.sh start     starts it and prints KEY=VALUE lines:
#                     HTTP_PEER_DIR, HTTP_PEER_URL, HTTP_PEER_PID
#   http.sh stop DIR  stops the peer started in DIR, removes DIR
#
# Optional environment: HTTP_PEER_PORT (a free port). DIR/requests.jsonl
# holds every request received, one JSON object a line; GET /_requests
# returns them and POST /_control/<family> changes a family's behaviour.
# Exits 77 when Node.js or the peer's npm packages are not installed
# (scripts/install-deps.sh installs them).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

start() {
  command -v node >/dev/null || { echo "http.sh: node is not installed" >&2; exit 77; }
  [ -d "$here/http/node_modules/jose" ] && [ -d "$here/http/node_modules/oauth-1.0a" ] ||
    { echo "http.sh: the peer's npm packages are not installed (run scripts/install-deps.sh)" >&2; exit 77; }
  peer_start_node kelm-http-peer "$here/http/server.mjs" server.log url ||
    { echo "http.sh: the peer did not start" >&2; exit 1; }
  echo "HTTP_PEER_DIR=$peer_dir"
  echo "HTTP_PEER_URL=$(cat "$peer_dir/url")"
  echo "HTTP_PEER_PID=$peer_pid"
}

case "${1:-}" in
  start) start ;;
  stop) peer_stop "${2:?usage: http.sh stop DIR}" kelm-http-peer http.sh ;;
  *) echo "usage: http.sh start | stop DIR" >&2; exit 2 ;;
esac
