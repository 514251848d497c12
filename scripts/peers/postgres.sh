#!/usr/bin/env bash
# A throw-away PostgreSQL server for tests: a new cluster in a temporary
# directory, listening on loopback only on a free port, with TLS from a
# throw-away CA (plus a second, unrelated CA for wrong-CA cases).
#
#   postgres.sh start       starts it and prints KEY=VALUE lines:
#                           PG_PEER_DIR, PG_PEER_PORT, PG_PEER_USER,
#                           PG_PEER_PASSWORD, PG_PEER_CA, PG_PEER_OTHER_CA,
#                           PG_PEER_CLIENT_CERT, PG_PEER_CLIENT_KEY
#   postgres.sh stop DIR    stops the server started in DIR and removes DIR
#   postgres.sh pause DIR   stops the server started in DIR, keeping its data
#   postgres.sh resume DIR  starts a paused server again on the same port
#   postgres.sh standby DIR restarts the server started in DIR as a hot
#                           standby (in recovery, read-only) on its port
#
# Exits 77 when the PostgreSQL server programs are not installed. Run as
# root, the server runs as the `postgres` user.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

prefix=kelm-pg-peer

find_bin() {
  local name=$1 found
  found=$(ls -d /usr/lib/postgresql/*/bin/"$name" 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -z "$found" ]; then found=$(command -v "$name" || true); fi
  [ -n "$found" ] && echo "$found"
}

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

make_certs() {
  local tls=$1
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  for ca in ca other-ca; do
    openssl req -x509 "${ec[@]}" -days 2 -subj "/CN=kelm-loom test $ca" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout "$tls/$ca.key" -out "$tls/$ca.crt" 2>/dev/null
  done
  # The server certificate names "localhost" only, so a connection to
  # 127.0.0.1 fails a host-name check.
  openssl req "${ec[@]}" -subj "/CN=localhost" -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
    -extfile "$tls/server.ext" -out "$tls/server.crt" 2>/dev/null
  openssl req "${ec[@]}" -subj "/CN=kelm" -keyout "$tls/client.key" -out "$tls/client.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' >"$tls/client.ext"
  openssl x509 -req -in "$tls/client.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
    -extfile "$tls/client.ext" -out "$tls/client.crt" 2>/dev/null
}

# launch_on PORT: configures the cluster of $dir for PORT and starts it;
# pg_ctl -w returns once the server accepts connections.
launch_on() {
  local port=$1
  cat >"$dir/data/kelm_peer.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir/sock'
ssl = on
ssl_cert_file = '$dir/server.crt'
ssl_key_file = '$dir/server.key'
ssl_ca_file = '$dir/ca.crt'
fsync = off
CONF
  as_server_user "$pg_ctl" -D "$dir/data" -l "$dir/log/server.log" -w -t 60 start >/dev/null 2>&1 || return 1
  echo "$port" >"$dir/port"
}

start() {
  local initdb pg_ctl dir data password
  initdb=$(find_bin initdb) || { echo "postgres.sh: initdb is not installed" >&2; exit 77; }
  pg_ctl=$(dirname "$initdb")/pg_ctl
  peer_new_dir "$prefix"
  dir=$peer_dir
  chmod 755 "$dir"
  data=$dir/data
  mkdir -p "$dir/tls" "$dir/sock" "$dir/log" "$data"
  make_certs "$dir/tls"
  password=$(openssl rand -hex 16)
  printf '%s\n' "$password" >"$dir/pwfile"
  cp "$dir/tls/server.crt" "$dir/tls/server.key" "$dir/tls/ca.crt" "$dir/"
  chmod 600 "$dir/server.key"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$data" "$dir/sock" "$dir/log" "$dir/pwfile" "$dir/server.key" "$dir/server.crt" "$dir/ca.crt"; fi
  chmod 700 "$data"

  as_server_user "$initdb" -D "$data" -U kelm --pwfile="$dir/pwfile" -A scram-sha-256 -E UTF8 --locale=C \
    --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  rm -f "$dir/pwfile"
  echo "include = 'kelm_peer.conf'" >>"$data/postgresql.conf"

  if peer_on_free_port launch_on; then
    echo "PG_PEER_DIR=$dir"
    echo "PG_PEER_PORT=$(cat "$dir/port")"
    echo "PG_PEER_USER=kelm"
    echo "PG_PEER_PASSWORD=$password"
    echo "PG_PEER_CA=$dir/tls/ca.crt"
    echo "PG_PEER_OTHER_CA=$dir/tls/other-ca.crt"
    echo "PG_PEER_CLIENT_CERT=$dir/tls/client.crt"
    echo "PG_PEER_CLIENT_KEY=$dir/tls/client.key"
    return 0
  fi
  peer_pid=
  peer_give_up "$dir" log/server.log "postgres.sh: the server did not start"
}

stop() {
  local dir=${1:?usage: postgres.sh stop DIR} initdb pg_ctl
  peer_check_dir "$dir" "$prefix" postgres.sh
  initdb=$(find_bin initdb) || exit 0
  pg_ctl=$(dirname "$initdb")/pg_ctl
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_server_user "$pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

pg_ctl_in() {
  local dir=${1:?usage: postgres.sh pause|resume DIR} initdb
  peer_check_dir "$dir" "$prefix" postgres.sh
  initdb=$(find_bin initdb) || exit 77
  echo "$(dirname "$initdb")/pg_ctl"
}

case "${1:-}" in
  start) start ;;
  stop) stop "${2:-}" ;;
  pause) as_server_user "$(pg_ctl_in "${2:-}")" -D "$2/data" -m fast -w stop >/dev/null ;;
  resume) as_server_user "$(pg_ctl_in "${2:-}")" -D "$2/data" -l "$2/log/server.log" -w -t 60 start >/dev/null ;;
  standby)
    ctl=$(pg_ctl_in "${2:-}")
    as_server_user "$ctl" -D "$2/data" -m fast -w stop >/dev/null
    as_server_user touch "$2/data/standby.signal"
    as_server_user "$ctl" -D "$2/data" -l "$2/log/server.log" -w -t 60 start >/dev/null
    ;;
  *) echo "usage: postgres.sh start | stop DIR | pause DIR | resume DIR | standby DIR" >&2; exit 2 ;;
esac
