#!/usr/bin/env bash
# A throw-away Dovecot IMAP server for tests: plain IMAP on a free loopback
# port and implicit TLS on another with a throw-away self-signed
# certificate (which nothing trusts), one account, Maildir storage in a temporary directory, run as the
# calling user (as the `dovecot` user when called by root: its login
# processes refuse to run as root).
#
#   imap.sh start              starts it and prints KEY=VALUE lines:
#                              IMAP_PEER_DIR, IMAP_PEER_PORT, IMAP_PEER_TLS_PORT,
#                              IMAP_PEER_USER,
#                              IMAP_PEER_PASSWORD, IMAP_PEER_MAILDIR (where a
#                              test drops messages into new/), IMAP_PEER_PID
#   imap.sh uidvalidity DIR N  gives INBOX the UIDVALIDITY N
#   imap.sh stop DIR           stops the server started in DIR, removes DIR
#
# Exits 77 when Dovecot is not installed (scripts/install-deps.sh installs it).
set -euo pipefail
. "$(dirname "$0")/process_alive.sh"

dovecot=$(command -v dovecot || echo /usr/sbin/dovecot)
doveadm=$(command -v doveadm || echo /usr/bin/doveadm)

as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u dovecot -- "$@"; else "$@"; fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

start() {
  [ -x "$dovecot" ] || { echo "imap.sh: dovecot is not installed (run scripts/install-deps.sh)" >&2; exit 77; }
  local dir port tls_port user group
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kelm-imap-peer.XXXXXX")
  port=${IMAP_PEER_PORT:-$(free_port)}
  tls_port=$(free_port)
  user=$(id -un)
  group=$(id -gn)
  if [ "$(id -u)" -eq 0 ]; then user=dovecot; group=dovecot; fi
  mkdir -p "$dir/run" "$dir/state" "$dir/home/kelm/Maildir/new" "$dir/home/kelm/Maildir/cur" "$dir/home/kelm/Maildir/tmp"
  echo "kelm:{PLAIN}kelm-imap-pw" >"$dir/passwd"
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
  cat >"$dir/dovecot.conf" <<CONF
protocols = imap
listen = 127.0.0.1
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
info_log_path = $dir/dovecot.log
ssl = yes
ssl_cert = <$dir/cert.pem
ssl_key = <$dir/key.pem
disable_plaintext_auth = no
auth_mechanisms = plain login
default_internal_user = $user
default_internal_group = $group
default_login_user = $user
mail_location = maildir:$dir/home/%u/Maildir
first_valid_uid = $(id -u "$user")
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/passwd
}
userdb {
  driver = static
  args = uid=$(id -u "$user") gid=$(id -g "$user") home=$dir/home/%u
}
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = $port
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $tls_port
  }
}
service anvil {
  chroot =
}
service stats {
  chroot =
}
service auth {
  chroot =
}
service log {
  chroot =
}
CONF
  # Messages the test drops into new/ stay readable and movable for the server.
  chmod 0777 "$dir/home/kelm/Maildir/new"
  if [ "$(id -u)" -eq 0 ]; then chown -R dovecot:dovecot "$dir"; fi
  as_server "$dovecot" -c "$dir/dovecot.conf" >"$dir/start.log" 2>&1 || { cat "$dir/start.log" "$dir/dovecot.log" >&2 || true; rm -rf "$dir"; exit 1; }
  for _ in $(seq 1 100); do
    if python3 -c "import socket,sys; s=socket.create_connection(('127.0.0.1',$port),1); sys.exit(0 if s.recv(100).startswith(b'* OK') else 1)" 2>/dev/null; then
      echo "IMAP_PEER_DIR=$dir"
      echo "IMAP_PEER_PORT=$port"
      echo "IMAP_PEER_TLS_PORT=$tls_port"
      echo "IMAP_PEER_USER=kelm"
      echo "IMAP_PEER_PASSWORD=kelm-imap-pw"
      echo "IMAP_PEER_MAILDIR=$dir/home/kelm/Maildir"
      echo "IMAP_PEER_PID=$(cat "$dir/run/master.pid" 2>/dev/null || echo 0)"
      return 0
    fi
    sleep 0.1
  done
  cat "$dir/dovecot.log" >&2 || true
  stop "$dir"
  exit 1
}

stop() {
  local dir=$1
  case "$dir" in */kelm-imap-peer.*) ;; *) echo "imap.sh: $dir is not a peer directory" >&2; exit 2 ;; esac
  if [ -f "$dir/run/master.pid" ]; then
    local pid
    pid=$(cat "$dir/run/master.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do process_alive "$pid" || break; sleep 0.1; done
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  uidvalidity) as_server "$doveadm" -c "${2:?usage: imap.sh uidvalidity DIR N}/dovecot.conf" mailbox update -u kelm --uid-validity "${3:?}" INBOX ;;
  stop) stop "${2:?usage: imap.sh stop DIR}" ;;
  *) echo "usage: imap.sh start | uidvalidity DIR N | stop DIR" >&2; exit 2 ;;
esac
