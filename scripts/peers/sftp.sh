#!/usr/bin/env bash
# A scripted SFTP server for tests (scripts/peers/sftp/, the npm package
# ssh2): password login, a rename that fails on demand and a link dropped on
# demand (see server.mjs), loopback, a free port, a temporary directory.
#
#   sftp.sh start        starts it and prints KEY=VALUE lines:
#                        SFTP_PEER_DIR, SFTP_PEER_PORT, SFTP_PEER_USER,
#                        SFTP_PEER_PASSWORD, SFTP_PEER_FINGERPRINT,
#                        SFTP_PEER_FILES, SFTP_PEER_PID
#   sftp.sh stop DIR     stops the server started in DIR, removes DIR
#
# Exits 77 when Node.js, the npm packages or ssh-keygen are not installed
# (scripts/install-deps.sh installs them).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

export SFTP_PEER_USER=partner
export SFTP_PEER_PASSWORD=partner-secret

start() {
  command -v node >/dev/null || { echo "sftp.sh: node is not installed" >&2; exit 77; }
  command -v ssh-keygen >/dev/null || { echo "sftp.sh: ssh-keygen is not installed" >&2; exit 77; }
  [ -d "$here/sftp/node_modules/ssh2" ] ||
    { echo "sftp.sh: the ssh2 package is not installed (run scripts/install-deps.sh)" >&2; exit 77; }
  # The host key must exist before the server reads it: made in a directory
  # of our own and handed over through the environment.
  local keys
  keys=$(mktemp -d "${TMPDIR:-/tmp}/kelm-sftp-keys.XXXXXX")
  ssh-keygen -q -t ed25519 -N '' -f "$keys/host_key"
  export SFTP_PEER_KEYS=$keys
  peer_start_node kelm-sftp-peer "$here/sftp/server.mjs" server.log port ||
    { rm -rf "$keys"; echo "sftp.sh: the server did not start" >&2; exit 1; }
  mv "$keys/host_key" "$keys/host_key.pub" "$peer_dir/"
  rm -rf "$keys"
  echo "SFTP_PEER_DIR=$peer_dir"
  echo "SFTP_PEER_PORT=$(cat "$peer_dir/port")"
  echo "SFTP_PEER_USER=$SFTP_PEER_USER"
  echo "SFTP_PEER_PASSWORD=$SFTP_PEER_PASSWORD"
  echo "SFTP_PEER_FINGERPRINT=$(ssh-keygen -l -E sha256 -f "$peer_dir/host_key.pub" | awk '{print $2}')"
  echo "SFTP_PEER_FILES=$peer_dir/files"
  echo "SFTP_PEER_PID=$peer_pid"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) peer_stop "${2:?usage: sftp.sh stop DIR}" kelm-sftp-peer sftp.sh ;;
  *) echo "usage: sftp.sh start | stop DIR" >&2; exit 2 ;;
esac
