#!/usr/bin/env bash
# A throw-away rsyslog collector for the SIEM syslog tests: plain TCP, UDP
# and TLS (OpenSSL driver, a throw-away CA) on free loopback ports, run by
# the caller's own user, writing every message it receives, as received, one
# per line to DIR/received.log.
#
#   rsyslog.sh start      starts it and prints RSYSLOG_PEER_DIR,
#                         RSYSLOG_PEER_TCP_PORT, RSYSLOG_PEER_UDP_PORT,
#                         RSYSLOG_PEER_TLS_PORT, RSYSLOG_PEER_CA_FILE,
#                         RSYSLOG_PEER_ISSUING_CA_FILE
#   rsyslog.sh stop DIR   stops it and removes DIR
#
# Exits 77 when rsyslogd or its OpenSSL driver is not installed
# (scripts/install-deps.sh installs them).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

prefix=kelm-rsyslog-peer
rsyslogd=$(command -v rsyslogd 2>/dev/null || { [ -x /usr/sbin/rsyslogd ] && echo /usr/sbin/rsyslogd; } || true)
modules=/usr/lib/x86_64-linux-gnu/rsyslog

# The loopback UDP port the process PID has bound, if any.
own_udp_port() {
  ss -Hnulp 2>/dev/null | awk -v owner="pid=$1," 'index($0, owner) { n = split($4, a, ":"); print a[n]; exit }'
}

# Ready once both stream inputs wrote their ports and accept, and the
# datagram input is bound (sets tcp, tls and udp).
inputs_ready() {
  tcp=$(cat "$dir/tcp.port" 2>/dev/null || true)
  tls=$(cat "$dir/tls.port" 2>/dev/null || true)
  udp=$(own_udp_port "$peer_pid")
  [ -n "$tcp" ] && [ -n "$tls" ] && [ -n "$udp" ] && peer_listening "$tcp" && peer_listening "$tls"
}

# A root CA, an issuing CA under it and the server's certificate from the
# issuing one; the server presents its certificate with the issuing CA's.
make_certificates() {
  local dir=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kelm test syslog CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=kelm test syslog issuing CA" -keyout "$dir/issuing.key" \
    -out "$dir/issuing.csr" >/dev/null 2>&1
  printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' >"$dir/issuing.ext"
  openssl x509 -req -in "$dir/issuing.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/issuing.ext" -out "$dir/issuing.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$dir/server.key" -out "$dir/server.csr" \
    >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/issuing.pem" -CAkey "$dir/issuing.key" -CAcreateserial \
    -days 2 -extfile "$dir/server.ext" -out "$dir/server-only.pem" >/dev/null 2>&1
  cat "$dir/server-only.pem" "$dir/issuing.pem" >"$dir/server.pem"
}

start() {
  [ -n "$rsyslogd" ] || { echo "rsyslog.sh: rsyslogd is not installed" >&2; exit 77; }
  [ -f "$modules/lmnsd_ossl.so" ] || { echo "rsyslog.sh: rsyslog-openssl is not installed" >&2; exit 77; }
  local dir tcp udp tls
  peer_new_dir "$prefix"
  dir=$peer_dir
  make_certificates "$dir"
  # Port 0 everywhere: the kernel hands out ports no other process holds. A
  # port picked here and checked free could be taken by anyone before
  # rsyslogd binds it, and rsyslogd goes on without that input while the
  # check would see the stranger's listener as its own.
  cat >"$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir"
       defaultNetstreamDriverCAFile="$dir/ca.pem"
       defaultNetstreamDriverCertFile="$dir/server.pem"
       defaultNetstreamDriverKeyFile="$dir/server.key")
module(load="imudp")
module(load="imtcp")
template(name="raw" type="string" string="%rawmsg%\n")
ruleset(name="keep") { action(type="omfile" file="$dir/received.log" template="raw") }
input(type="imtcp" address="127.0.0.1" port="0" listenPortFileName="$dir/tcp.port" ruleset="keep")
input(type="imtcp" address="127.0.0.1" port="0" listenPortFileName="$dir/tls.port" ruleset="keep"
      streamDriver.name="ossl" streamDriver.mode="1" streamDriver.authMode="anon")
input(type="imudp" address="127.0.0.1" port="0" ruleset="keep")
CONF
  peer_spawn "$dir" rsyslogd.log "$rsyslogd" -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid"
  # A loaded machine may take a while to get there.
  peer_wait_ready 30 inputs_ready || peer_give_up "$dir" rsyslogd.log "rsyslog.sh: rsyslogd did not start"
  echo "RSYSLOG_PEER_DIR=$dir"
  echo "RSYSLOG_PEER_TCP_PORT=$tcp"
  echo "RSYSLOG_PEER_UDP_PORT=$udp"
  echo "RSYSLOG_PEER_TLS_PORT=$tls"
  echo "RSYSLOG_PEER_CA_FILE=$dir/ca.pem"
  echo "RSYSLOG_PEER_ISSUING_CA_FILE=$dir/issuing.pem"
}

case "${1:-}" in
  start) start ;;
  stop) peer_stop "${2:?usage: rsyslog.sh stop DIR}" "$prefix" rsyslog.sh ;;
  *) echo "usage: rsyslog.sh start | stop DIR" >&2; exit 2 ;;
esac
