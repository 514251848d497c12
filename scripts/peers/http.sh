#!/usr/bin/env bash
# A throw-away HTTP peer for the outbound-call tests (scripts/peers/http/, on
# the npm packages jose and oauth-1.0a): plain HTTP on loopback, a free port,
# a temporary directory. One module per service family in http/services/:
# an OAuth 2.0 token endpoint (client secret or JWT assertion), a login API
# with refresh, an OAuth 1.0a signature check and a protected resource.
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

start() {
  command -v node >/dev/null || { echo "http.sh: node is not installed" >&2; exit 77; }
  [ -d "$here/http/node_modules/jose" ] && [ -d "$here/http/node_modules/oauth-1.0a" ] ||
    { echo "http.sh: the peer's npm packages are not installed (run scripts/install-deps.sh)" >&2; exit 77; }
  local dir pid
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kelm-http-peer.XXXXXX")
  # setsid: the peer outlives this script and is not hit by the caller's
  # terminal signals; its output goes to a file so that a caller reading our
  # output is not kept waiting by it.
  setsid node "$here/http/server.mjs" "$dir" >"$dir/server.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$dir/pid"
  for _ in $(seq 1 200); do
    if [ -s "$dir/url" ]; then
      echo "HTTP_PEER_DIR=$dir"
      echo "HTTP_PEER_URL=$(cat "$dir/url")"
      echo "HTTP_PEER_PID=$pid"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/server.log" >&2 || true
  echo "http.sh: the peer did not start" >&2
  kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
  exit 1
}

stop() {
  local dir=${1:?usage: http.sh stop DIR} pid
  case "$dir" in */kelm-http-peer.*) ;; *) echo "http.sh: $dir is not a peer directory" >&2; exit 2 ;; esac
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
  *) echo "usage: http.sh start | stop DIR" >&2; exit 2 ;;
esac
