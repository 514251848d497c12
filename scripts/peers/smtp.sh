#!/usr/bin/env bash
# A throw-away SMTP server for tests (scripts/peers/smtp/, the npm package
# smtp-server) on loopback, free ports, a temporary directory.
#
#   smtp.sh start        starts it and prints KEY=VALUE lines:
#                        SMTP_PEER_DIR, SMTP_PEER_PLAIN_PORT (no STARTTLS),
#                        SMTP_PEER_STARTTLS_PORT, SMTP_PEER_TLS_PORT (both with
#                        an untrusted self-signed certificate for localhost
#                        and 127.0.0.1), SMTP_PEER_CA_FILE (that certificate),
#                        SMTP_PEER_PID
#   smtp.sh stop DIR     stops the server started in DIR, removes DIR
#
# DIR/mails.jsonl holds one JSON line per message received, DIR/closed.log a
# line per connection ended; recipients whose local part begins with "soft"
# are refused with 451, "hard" with 550, and "slow" accepted 2 s late.
# Exits 77 when Node.js or the npm packages are not installed
# (scripts/install-deps.sh installs them).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

start() {
  command -v node >/dev/null || { echo "smtp.sh: node is not installed" >&2; exit 77; }
  [ -d "$here/smtp/node_modules/smtp-server" ] ||
    { echo "smtp.sh: the smtp-server package is not installed (run scripts/install-deps.sh)" >&2; exit 77; }
  peer_start_node kelm-smtp-peer "$here/smtp/server.mjs" server.log ports ||
    { echo "smtp.sh: the server did not start" >&2; exit 1; }
  read -r plain starttls tls <"$peer_dir/ports"
  echo "SMTP_PEER_DIR=$peer_dir"
  echo "SMTP_PEER_PLAIN_PORT=$plain"
  echo "SMTP_PEER_STARTTLS_PORT=$starttls"
  echo "SMTP_PEER_TLS_PORT=$tls"
  echo "SMTP_PEER_CA_FILE=$peer_dir/cert.pem"
  echo "SMTP_PEER_PID=$peer_pid"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) peer_stop "${2:?usage: smtp.sh stop DIR}" kelm-smtp-peer smtp.sh ;;
  *) echo "usage: smtp.sh start | stop DIR" >&2; exit 2 ;;
esac
