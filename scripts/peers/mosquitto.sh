#!/usr/bin/env bash
# A throw-away Mosquitto broker for tests, listening on loopback only on a
# free port, anonymous access allowed.
#
#   mosquitto.sh start          starts it and prints MQTT_PEER_DIR, MQTT_PEER_PORT
#   mosquitto.sh halt DIR       stops the broker (kill -9) and keeps DIR
#   mosquitto.sh resume DIR     starts it again on the same port
#   mosquitto.sh freeze DIR     suspends the broker (SIGSTOP): connections stay open, nothing is answered
#   mosquitto.sh thaw DIR       lets a suspended broker go on (SIGCONT)
#   mosquitto.sh stop DIR       stops the broker and removes DIR
#
# MQTT_PEER_EXTRA_CONF, when set, is appended to the broker's configuration
# (later lines win): the benchmark raises the per-client queue limits so.
# Exits 77 when mosquitto is not installed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

prefix=kelm-mqtt-peer

find_broker() {
  command -v mosquitto 2>/dev/null || { [ -x /usr/sbin/mosquitto ] && echo /usr/sbin/mosquitto; } || true
}

launch() {
  local dir=$1 port
  port=$(cat "$dir/port")
  peer_spawn "$dir" broker.log "$(find_broker)" -c "$dir/mosquitto.conf"
  peer_wait_ready 10 peer_listening "$port" && return 0
  cat "$dir/broker.log" >&2
  peer_kill_now "$dir"
  return 1
}

# launch_on PORT: writes the broker's configuration for PORT and starts it.
launch_on() {
  local port=$1
  echo "$port" >"$peer_dir/port"
  cat >"$peer_dir/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
max_queued_messages 100000
CONF
  if [ "$(id -u)" -eq 0 ]; then echo "user root" >>"$peer_dir/mosquitto.conf"; fi
  [ -z "${MQTT_PEER_EXTRA_CONF:-}" ] || printf '%s\n' "$MQTT_PEER_EXTRA_CONF" >>"$peer_dir/mosquitto.conf"
  launch "$peer_dir"
}

start() {
  [ -n "$(find_broker)" ] || { echo "mosquitto.sh: mosquitto is not installed" >&2; exit 77; }
  peer_new_dir "$prefix"
  chmod 755 "$peer_dir"
  peer_on_free_port launch_on || { rm -rf "$peer_dir"; echo "mosquitto.sh: the broker did not start" >&2; exit 1; }
  echo "MQTT_PEER_DIR=$peer_dir"
  echo "MQTT_PEER_PORT=$(cat "$peer_dir/port")"
}

halt() {
  local dir=${1:?usage: mosquitto.sh halt DIR}
  peer_check_dir "$dir" "$prefix" mosquitto.sh
  peer_kill_now "$dir"
  peer_pid=
  peer_wait_ready 5 peer_closed "$(cat "$dir/port")" || true
}

resume() {
  local dir=${1:?usage: mosquitto.sh resume DIR}
  peer_check_dir "$dir" "$prefix" mosquitto.sh
  launch "$dir"
}

# signal_broker SIG DIR
signal_broker() {
  local dir=${2:?usage: mosquitto.sh freeze|thaw DIR}
  peer_check_dir "$dir" "$prefix" mosquitto.sh
  kill "-$1" "$(cat "$dir/pid")"
}

stop() {
  local dir=${1:?usage: mosquitto.sh stop DIR}
  halt "$dir"
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  halt) halt "${2:-}" ;;
  resume) resume "${2:-}" ;;
  freeze) signal_broker STOP "${2:-}" ;;
  thaw) signal_broker CONT "${2:-}" ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: mosquitto.sh start | halt DIR | resume DIR | freeze DIR | thaw DIR | stop DIR" >&2; exit 2 ;;
esac
