#!/usr/bin/env bash
# A throw-away NATS server with JetStream for tests, listening on loopback
# only on a free port, its store in a temporary directory.
#
#   nats.sh start          starts it and prints NATS_PEER_DIR, NATS_PEER_PORT
#   nats.sh halt DIR       stops the server (kill -9) and keeps DIR and its store
#   nats.sh resume DIR     starts it again on the same port and store
#   nats.sh stop DIR       stops the server and removes DIR
#
# start and resume pass any further arguments to the server.
#
# Exits 77 when nats-server is not installed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

prefix=kelm-nats-peer

find_server() {
  command -v nats-server 2>/dev/null || { [ -x /usr/sbin/nats-server ] && echo /usr/sbin/nats-server; } || true
}

# Extra arguments go to the server as they are (--user u --pass p, say).
launch() {
  local dir=$1 port
  shift
  port=$(cat "$dir/port")
  peer_spawn "$dir" server.log "$(find_server)" -js -a 127.0.0.1 -p "$port" -sd "$dir/store" "$@"
  peer_wait_ready 10 peer_listening "$port" && return 0
  cat "$dir/server.log" >&2
  peer_kill_now "$dir"
  return 1
}

launch_on() {
  echo "$1" >"$peer_dir/port"
  launch "$peer_dir" "${start_args[@]}"
}

start() {
  start_args=("$@")
  [ -n "$(find_server)" ] || { echo "nats.sh: nats-server is not installed" >&2; exit 77; }
  peer_new_dir "$prefix"
  mkdir -p "$peer_dir/store"
  peer_on_free_port launch_on || { rm -rf "$peer_dir"; echo "nats.sh: the server did not start" >&2; exit 1; }
  echo "NATS_PEER_DIR=$peer_dir"
  echo "NATS_PEER_PORT=$(cat "$peer_dir/port")"
}

halt() {
  local dir=${1:?usage: nats.sh halt DIR}
  peer_check_dir "$dir" "$prefix" nats.sh
  peer_kill_now "$dir"
  peer_pid=
  peer_wait_ready 5 peer_closed "$(cat "$dir/port")" || true
}

resume() {
  local dir=${1:?usage: nats.sh resume DIR}
  shift
  peer_check_dir "$dir" "$prefix" nats.sh
  launch "$dir" "$@"
}

stop() {
  local dir=${1:?usage: nats.sh stop DIR}
  halt "$dir"
  rm -rf "$dir"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  halt) halt "${2:-}" ;;
  resume) shift; resume "$@" ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: nats.sh start [ARGS...] | halt DIR | resume DIR [ARGS...] | stop DIR" >&2; exit 2 ;;
esac
