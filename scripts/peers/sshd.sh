#!/usr/bin/env bash
# A throw-away OpenSSH server for the SFTP tests: the running user only, a
# fresh host key and a fresh client key, public-key login only (a server
# started by a normal user cannot check passwords), the built-in SFTP server
# starting in DIR/files, loopback, a free port.
#
#   sshd.sh start        starts it and prints KEY=VALUE lines:
#                        SSHD_PEER_DIR, SSHD_PEER_PORT, SSHD_PEER_USER,
#                        SSHD_PEER_KEY (the client's private key file),
#                        SSHD_PEER_FINGERPRINT (SHA256:... of the host key),
#                        SSHD_PEER_FILES (the SFTP start directory),
#                        SSHD_PEER_PID
#   sshd.sh stop DIR     stops the server started in DIR, removes DIR
#
# Exits 77 when OpenSSH's server is not installed (scripts/install-deps.sh
# installs it).
set -euo pipefail
. "$(dirname "$0")/process_alive.sh"

prefix=kelm-sshd-peer
sshd=/usr/sbin/sshd

start() {
  [ -x "$sshd" ] && command -v ssh-keygen >/dev/null ||
    { echo "sshd.sh: openssh-server is not installed (run scripts/install-deps.sh)" >&2; exit 77; }
  local dir port user
  dir=$(mktemp -d "${TMPDIR:-/tmp}/$prefix.XXXXXX")
  mkdir -p "$dir/files"
  ssh-keygen -q -t ed25519 -N '' -C kelm-sshd-peer-host -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C kelm-sshd-peer-client -f "$dir/client_key"
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  chmod 600 "$dir/authorized_keys"
  user=$(id -un)
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # As root the server needs its privilege-separation directory.
  if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; chmod 755 /run/sshd; fi
  cat >"$dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
AllowUsers $user
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
LogLevel VERBOSE
Subsystem sftp internal-sftp -d $dir/files
CONF
  if ! "$sshd" -f "$dir/sshd_config" -E "$dir/sshd.log"; then
    cat "$dir/sshd.log" >&2 || true
    rm -rf "$dir"
    echo "sshd.sh: the server did not start" >&2
    exit 1
  fi
  for _ in $(seq 1 100); do
    [ -s "$dir/sshd.pid" ] && break
    sleep 0.1
  done
  [ -s "$dir/sshd.pid" ] || { cat "$dir/sshd.log" >&2 || true; rm -rf "$dir"; exit 1; }
  echo "SSHD_PEER_DIR=$dir"
  echo "SSHD_PEER_PORT=$port"
  echo "SSHD_PEER_USER=$user"
  echo "SSHD_PEER_KEY=$dir/client_key"
  echo "SSHD_PEER_FINGERPRINT=$(ssh-keygen -l -E sha256 -f "$dir/host_key.pub" | awk '{print $2}')"
  echo "SSHD_PEER_FILES=$dir/files"
  echo "SSHD_PEER_PID=$(cat "$dir/sshd.pid")"
}

stop() {
  local dir=$1 pid
  case "$dir" in */"$prefix".*) ;; *) echo "sshd.sh: $dir is not a peer directory" >&2; exit 2 ;; esac
  if [ -s "$dir/sshd.pid" ]; then
    pid=$(cat "$dir/sshd.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      process_alive "$pid" || break
      sleep 0.1
    done
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) stop "${2:?usage: sshd.sh stop DIR}" ;;
  *) echo "usage: sshd.sh start | stop DIR" >&2; exit 2 ;;
esac
