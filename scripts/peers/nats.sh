#!/usr/bin/env bash
# A throw-away NATS server with JetStream for tests, listening on loopback
# only on a free port, its store in a temporary directory.
#
#   nats.sh start          starts it and prints NATS_PEER_DIR, NATS_PEER_PORT
#   nats.sh halt DIR       stops the server (kill -9) and keeps DIR and its store
#   nats.sh resume DIR     starts it again on the same port and store
#   nats.sh stop DIR       stops the server and removes DIR
#
# Exits 77 when nats-server is not installed.
set -euo pipefail

find_server() {
  command -v nats-server 2>/dev/null || { [ -x /usr/sbin/nats-server ] && echo /usr/sbin/nats-server; } || true
}

port_is_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

check_dir() {
  case "$1" in */kelm-nats-peer.*) ;; *) echo "nats.sh: $1 is not a peer directory" >&2; exit 2 ;; esac
}

launch() {
  local dir=$1 server port
  server=$(find_server)
  port=$(cat "$dir/port")
  "$server" -js -a 127.0.0.1 -p "$port" -sd "$dir/store" >>"$dir/server.log" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 1 200); do
    if ! port_is_free "$port"; then return 0; fi
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
    sleep 0.05
  done
  cat "$dir/server.log" >&2
  return 1
}

start() {
  local server dir port
  server=$(find_server)
  [ -n "$server" ] || { echo "nats.sh: nats-server is not installed" >&2; exit 77; }
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kelm-nats-peer.XXXXXX")
  mkdir -p "$dir/store"
  for _ in $(seq 1 20); do
    port=$(( 20000 + RANDOM % 40000 ))
    port_is_free "$port" || continue
    echo "$port" >"$dir/port"
    if launch "$dir"; then
      echo "NATS_PEER_DIR=$dir"
      echo "NATS_PEER_PORT=$port"
      return 0
    fi
  done
  echo "nats.sh: the server did not start" >&2
  exit 1
}

halt() {
  local dir=${1:?usage: nats.sh halt DIR} port
  check_dir "$dir"
  if [ -f "$dir/pid" ]; then kill -9 "$(cat "$dir/pid")" 2>/dev/null || true; rm -f "$dir/pid"; fi
  port=$(cat "$dir/port")
  for _ in $(seq 1 100); do port_is_free "$port" && return 0; sleep 0.05; done
}

resume() {
  local dir=${1:?usage: nats.sh resume DIR}
  check_dir "$dir"
  launch "$dir"
}

stop() {
  local dir=${1:?usage: nats.sh stop DIR}
  check_dir "$dir"
  halt "$dir"
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  halt) halt "${2:-}" ;;
  resume) resume "${2:-}" ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: nats.sh start | halt DIR | resume DIR | stop DIR" >&2; exit 2 ;;
esac
