#!/usr/bin/env bash
# A throw-away Mosquitto broker for tests, listening on loopback only on a
# free port, anonymous access allowed.
#
#   mosquitto.sh start          starts it and prints MQTT_PEER_DIR, MQTT_PEER_PORT
#   mosquitto.sh halt DIR       stops the broker (kill -9) and keeps DIR
#   mosquitto.sh resume DIR     starts it again on the same port
#   mosquitto.sh stop DIR       stops the broker and removes DIR
#
# MQTT_PEER_EXTRA_CONF, when set, is appended to the broker's configuration
# (later lines win): the benchmark raises the per-client queue limits so.
# Exits 77 when mosquitto is not installed.
set -euo pipefail

find_broker() {
  command -v mosquitto 2>/dev/null || { [ -x /usr/sbin/mosquitto ] && echo /usr/sbin/mosquitto; } || true
}

port_is_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

check_dir() {
  case "$1" in */kelm-mqtt-peer.*) ;; *) echo "mosquitto.sh: $1 is not a peer directory" >&2; exit 2 ;; esac
}

launch() {
  local dir=$1 broker port
  broker=$(find_broker)
  port=$(cat "$dir/port")
  "$broker" -c "$dir/mosquitto.conf" >"$dir/broker.log" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 1 100); do
    if ! port_is_free "$port"; then return 0; fi
    sleep 0.05
  done
  cat "$dir/broker.log" >&2
  return 1
}

start() {
  local broker dir port
  broker=$(find_broker)
  [ -n "$broker" ] || { echo "mosquitto.sh: mosquitto is not installed" >&2; exit 77; }
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kelm-mqtt-peer.XXXXXX")
  chmod 755 "$dir"
  for _ in $(seq 1 20); do
    port=$(( 20000 + RANDOM % 40000 ))
    port_is_free "$port" || continue
    echo "$port" >"$dir/port"
    cat >"$dir/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
max_queued_messages 100000
CONF
    [ "$(id -u)" -eq 0 ] && echo "user root" >>"$dir/mosquitto.conf"
    [ -z "${MQTT_PEER_EXTRA_CONF:-}" ] || printf '%s\n' "$MQTT_PEER_EXTRA_CONF" >>"$dir/mosquitto.conf"
    if launch "$dir"; then
      echo "MQTT_PEER_DIR=$dir"
      echo "MQTT_PEER_PORT=$port"
      return 0
    fi
  done
  echo "mosquitto.sh: the broker did not start" >&2
  exit 1
}

halt() {
  local dir=${1:?usage: mosquitto.sh halt DIR} port
  check_dir "$dir"
  if [ -f "$dir/pid" ]; then kill -9 "$(cat "$dir/pid")" 2>/dev/null || true; rm -f "$dir/pid"; fi
  port=$(cat "$dir/port")
  for _ in $(seq 1 100); do port_is_free "$port" && return 0; sleep 0.05; done
}

resume() {
  local dir=${1:?usage: mosquitto.sh resume DIR}
  check_dir "$dir"
  launch "$dir"
}

stop() {
  local dir=${1:?usage: mosquitto.sh stop DIR}
  check_dir "$dir"
  halt "$dir"
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  halt) halt "${2:-}" ;;
  resume) resume "${2:-}" ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: mosquitto.sh start | halt DIR | resume DIR | stop DIR" >&2; exit 2 ;;
esac
