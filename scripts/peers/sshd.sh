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

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

prefix=kelm-sshd-peer
sshd=/usr/sbin/sshd

# launch_on PORT: configures the server of $dir for PORT and starts it in
# the foreground (-D), so that its pid is the one peer_spawn keeps.
launch_on() {
  local port=$1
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
  peer_spawn "$dir" sshd.out "$sshd" -D -f "$dir/sshd_config" -E "$dir/sshd.log"
  if peer_wait_ready 10 peer_listening_self "$port"; then
    echo "$port" >"$dir/port"
    return 0
  fi
  cat "$dir/sshd.log" >&2 || true
  peer_stop_pid "$dir/pid"
  return 1
}

start() {
  [ -x "$sshd" ] && command -v ssh-keygen >/dev/null ||
    { echo "sshd.sh: openssh-server is not installed (run scripts/install-deps.sh)" >&2; exit 77; }
  local dir user
  peer_new_dir "$prefix"
  dir=$peer_dir
  mkdir -p "$dir/files"
  ssh-keygen -q -t ed25519 -N '' -C kelm-sshd-peer-host -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C kelm-sshd-peer-client -f "$dir/client_key"
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  chmod 600 "$dir/authorized_keys"
  user=$(id -un)
  # As root the server needs its privilege-separation directory.
  if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; chmod 755 /run/sshd; fi
  peer_on_free_port launch_on || { peer_pid=; peer_give_up "$dir" sshd.out "sshd.sh: the server did not start"; }
  echo "SSHD_PEER_DIR=$dir"
  echo "SSHD_PEER_PORT=$(cat "$dir/port")"
  echo "SSHD_PEER_USER=$user"
  echo "SSHD_PEER_KEY=$dir/client_key"
  echo "SSHD_PEER_FINGERPRINT=$(ssh-keygen -l -E sha256 -f "$dir/host_key.pub" | awk '{print $2}')"
  echo "SSHD_PEER_FILES=$dir/files"
  echo "SSHD_PEER_PID=$peer_pid"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) peer_stop "${2:?usage: sshd.sh stop DIR}" "$prefix" sshd.sh ;;
  *) echo "usage: sshd.sh start | stop DIR" >&2; exit 2 ;;
esac
