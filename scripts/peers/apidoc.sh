#!/usr/bin/env bash
# The interface documents' validators (scripts/peers/apidoc/validate.mjs).
#   apidoc.sh openapi <document.json> [<document.yaml>]
#   apidoc.sh asyncapi <document.json>
# Prints every finding; exits 0 when valid, 1 on an error, 77 when the
# validators are not installed (scripts/install-deps.sh installs them).
set -euo pipefail
here="$(cd "$(dirname "$0")/apidoc" && pwd)"
if [ ! -d "$here/node_modules" ] || ! command -v node >/dev/null; then
  echo "apidoc validators not installed (run scripts/install-deps.sh)" >&2
  exit 77
fi
exec node "$here/validate.mjs" "$@"
