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

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

prefix=kelm-ch-peer

find_server() {
  command -v clickhouse-server || command -v clickhouse || true
}

# launch_on PORT: configures the server of $dir for HTTP on PORT (and its
# native protocol on another free port) and starts it; the server puts
# itself in the background, its pid in $dir/server.pid.
launch_on() {
  local port=$1 tcp
  tcp=$(peer_free_port)
  [ "$tcp" != "$port" ] || return 1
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
  peer_pid=
  if peer_wait_ready 10 peer_listening "$port"; then
    echo "$port" >"$dir/port"
    return 0
  fi
  peer_stop_pid "$dir/server.pid"
  return 1
}

start() {
  local server dir
  server=$(find_server)
  [ -n "$server" ] || { echo "clickhouse.sh: clickhouse-server is not installed" >&2; exit 77; }
  peer_new_dir "$prefix"
  dir=$peer_dir
  chmod 755 "$dir"
  mkdir -p "$dir/data" "$dir/tmp" "$dir/log" "$dir/user_files" "$dir/format_schemas"
  if peer_on_free_port launch_on; then
    echo "CH_PEER_DIR=$dir"
    echo "CH_PEER_PORT=$(cat "$dir/port")"
    return 0
  fi
  peer_give_up "$dir" log/error.log "clickhouse.sh: the server did not start"
}

case "${1:-}" in
  start) start ;;
  stop) peer_stop "${2:?usage: clickhouse.sh stop DIR}" "$prefix" clickhouse.sh server.pid ;;
  *) echo "usage: clickhouse.sh start | stop DIR" >&2; exit 2 ;;
esac
