#!/usr/bin/env bash
# A throw-away OpenID Connect provider for tests (scripts/peers/oidc/, the npm
# package oidc-provider): plain HTTP on loopback, a free port, a temporary
# directory, signing keys made at start (RS256 and ES256).
#
#   oidc.sh start REDIRECT_URI...   starts it and prints KEY=VALUE lines:
#                                   OIDC_PEER_DIR, OIDC_PEER_ISSUER, OIDC_PEER_PID,
#                                   OIDC_PEER_CLIENT_ID, OIDC_PEER_CLIENT_SECRET
#   oidc.sh stop DIR                stops the provider started in DIR, removes DIR
#
# Optional environment: OIDC_PEER_CLIENT_ID (kelm-test), OIDC_PEER_CLIENT_SECRET
# (kelm-test-secret), OIDC_PEER_ACCESS_TTL (access-token seconds, 5),
# OIDC_PEER_ID_TOKEN_ALG (RS256 or ES256, RS256), OIDC_PEER_PORT (free port).
# Test users, chosen by name on the sign-in form, with their "roles" claim:
# admin-mfa (kelm-admin, "mfa" in amr), admin (kelm-admin, no MFA), editor
# (kelm-editor), viewer (kelm-viewer and an unmapped group), norole (no claim).
# DIR/provider.log holds one line per request and one "grant.success
# <grant_type>" line per token reply, so a test can see which grants were used.
# Exits 77 when Node.js or the provider's npm packages are not installed
# (scripts/install-deps.sh installs them).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

start() {
  [ $# -ge 1 ] || { echo "usage: oidc.sh start REDIRECT_URI..." >&2; exit 2; }
  command -v node >/dev/null || { echo "oidc.sh: node is not installed" >&2; exit 77; }
  [ -d "$here/oidc/node_modules/oidc-provider" ] ||
    { echo "oidc.sh: oidc-provider is not installed (run scripts/install-deps.sh)" >&2; exit 77; }
  export OIDC_PEER_REDIRECT_URI="$*"
  export OIDC_PEER_CLIENT_ID=${OIDC_PEER_CLIENT_ID:-kelm-test}
  export OIDC_PEER_CLIENT_SECRET=${OIDC_PEER_CLIENT_SECRET:-kelm-test-secret}
  peer_start_node kelm-oidc-peer "$here/oidc/provider.mjs" provider.log issuer ||
    { echo "oidc.sh: the provider did not start" >&2; exit 1; }
  echo "OIDC_PEER_DIR=$peer_dir"
  echo "OIDC_PEER_ISSUER=$(cat "$peer_dir/issuer")"
  echo "OIDC_PEER_PID=$peer_pid"
  echo "OIDC_PEER_CLIENT_ID=$OIDC_PEER_CLIENT_ID"
  echo "OIDC_PEER_CLIENT_SECRET=$OIDC_PEER_CLIENT_SECRET"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) peer_stop "${2:?usage: oidc.sh stop DIR}" kelm-oidc-peer oidc.sh ;;
  *) echo "usage: oidc.sh start REDIRECT_URI... | stop DIR" >&2; exit 2 ;;
esac
