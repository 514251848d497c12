#!/usr/bin/env bash
# A throw-away ClickHouse server for tests: its own configuration and data in
# a temporary directory, HTTP on a free loopback port, user `default` with no
# password.
#
#   clickhouse.sh start       starts it and prints KEY=VALUE lines:
#                             CH_PEER_DIR, CH_PEER_PORT
#   clickhouse.sh stop DIR    stops the server started in DIR and removes DIR
#
# Exits 77 when the ClickHouse server is not installed.
set -euo pipefail
. "$(dirname "$0")/process_alive.sh"

port_is_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

find_server() {
  command -v clickhouse-server || command -v clickhouse || true
}

start() {
  local server dir port tcp
  server=$(find_server)
  [ -n "$server" ] || { echo "clickhouse.sh: clickhouse-server is not installed" >&2; exit 77; }
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kelm-ch-peer.XXXXXX")
  chmod 755 "$dir"
  mkdir -p "$dir/data" "$dir/tmp" "$dir/log" "$dir/user_files" "$dir/format_schemas"
  for _ in $(seq 1 20); do
    port=$(( 20000 + RANDOM % 40000 ))
    tcp=$(( port + 1 ))
    port_is_free "$port" && port_is_free "$tcp" || continue
    cat >"$dir/config.xml" <<CONF
<yandex>
  <logger><level>warning</level><log>$dir/log/server.log</log><errorlog>$dir/log/error.log</errorlog></logger>
  <listen_host>127.0.0.1</listen_host>
  <http_port>$port</http_port>
  <tcp_port>$tcp</tcp_port>
  <path>$dir/data/</path>
  <tmp_path>$dir/tmp/</tmp_path>
  <user_files_path>$dir/user_files/</user_files_path>
  <format_schema_path>$dir/format_schemas/</format_schema_path>
  <mark_cache_size>5368709</mark_cache_size>
  <users_config>$dir/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
</yandex>
CONF
    cat >"$dir/users.xml" <<CONF
<yandex>
  <profiles><default/><readonly><readonly>1</readonly></readonly></profiles>
  <users><default><password></password><networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></default></users>
  <quotas><default/></quotas>
</yandex>
CONF
    if [ "$(id -u)" -eq 0 ]; then chown -R clickhouse: "$dir" 2>/dev/null || true; fi
    if [ "$(id -u)" -eq 0 ] && id clickhouse >/dev/null 2>&1; then
      runuser -u clickhouse -- "$server" --config-file="$dir/config.xml" --pid-file="$dir/server.pid" --daemon
    else
      "$server" --config-file="$dir/config.xml" --pid-file="$dir/server.pid" --daemon
    fi
    for _ in $(seq 1 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "CH_PEER_DIR=$dir"
        echo "CH_PEER_PORT=$port"
        return 0
      fi
      sleep 0.1
    done
    stop_server "$dir"
  done
  cat "$dir/log/error.log" >&2 2>/dev/null || true
  echo "clickhouse.sh: the server did not start" >&2
  exit 1
}

stop_server() {
  local dir=$1 pid
  if [ -f "$dir/server.pid" ]; then
    pid=$(cat "$dir/server.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do process_alive "$pid" || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
}

stop() {
  local dir=${1:?usage: clickhouse.sh stop DIR}
  case "$dir" in */kelm-ch-peer.*) ;; *) echo "clickhouse.sh: $dir is not a peer directory" >&2; exit 2 ;; esac
  stop_server "$dir"
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: clickhouse.sh start | stop DIR" >&2; exit 2 ;;
esac
