#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone; apt's own output is kept
# quiet unless something fails.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache mold pkg-config git
  clang clang-format libclang-rt-14-dev
  # clang 16, the first packaged clang whose C++23 library support covers
  # std::expected with the system's libstdc++: the sanitizer test trees and
  # the fuzz targets
  clang-16 libclang-rt-16-dev
  # clang 16's own llvm-symbolizer, for readable sanitizer reports: it reads
  # the zstd-compressed line tables of the sanitizer trees, LLVM 14's cannot
  llvm-16
  # core libraries
  nlohmann-json3-dev libyaml-cpp-dev libspdlog-dev libfmt-dev libssl-dev
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libgmime-3.0-dev libssh-dev libsqlite3-dev
  libmosquitto-dev libnats-dev libpq-dev libmodbus-dev libpugixml-dev
  libre2-dev ca-certificates libhowardhinnant-date-dev tzdata
  libmozjs-102-dev libzstd-dev zlib1g-dev libicu-dev
  # the optimised programs' allocator
  libmimalloc-dev
  # test peers
  postgresql-15 openssl mosquitto nats-server clickhouse-server clickhouse-client openssh-server
  dovecot-imapd rsyslog rsyslog-openssl iproute2
  # a pty pair for the Modbus RTU tests
  socat
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the dashboard's build and browser test, the HTTP load test
  # (npm comes with the nodejs package of the machine's Node 20)
  nodejs chromium wrk jq
  # reads back the JUnit reports of the flow tests
  libxml2-utils
)

# The C++ build embeds the dashboard's build output (web/dist), so it is built
# here, before CMake runs; `npm ci` installs exactly what the lockfile pins.
build_dashboard() {
  local web
  web="$(dirname "$0")/../web"
  if [ ! -d "$web/node_modules" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
    (cd "$web" && npm ci --no-audit --no-fund >/dev/null)
  fi
  (cd "$web" && npm run --silent build >/dev/null)
  echo "install-deps: dashboard built"
}

# The npm peers the tests start, each from its own lockfile: the OpenID
# Connect provider of the sign-in tests (peers/oidc.sh), the HTTP peer of the
# outbound-call tests (peers/http.sh), the SOAP service of the SOAP and WSDL
# tests (peers/soap.sh), the Modbus TCP server of the Modbus adapter's tests
# (peers/modbus.sh), the OPC UA server of the OPC UA client's tests
# (peers/opcua.sh), the scripted SFTP server of the SFTP tests
# (peers/sftp.sh) and the SMTP server of the email node's tests
# (peers/smtp.sh); and the MCP client-side test package (tests/mcp: the
# schema validator and the MCP client library the mcp_* tests use).
# They install side by side (npm's cache takes concurrent installs); one that
# fails fails the whole.
install_npm_peers() {
  local peer pid status=0
  local installs=()
  for peer in peers/oidc peers/http peers/soap peers/modbus peers/opcua peers/sftp peers/smtp peers/apidoc ../tests/mcp; do
    peer="$(dirname "$0")/$peer"
    if [ ! -d "$peer/node_modules" ] || [ "$peer/package-lock.json" -nt "$peer/node_modules/.package-lock.json" ]; then
      (cd "$peer" && npm ci --no-audit --no-fund >/dev/null) &
      installs+=($!)
    fi
  done
  for pid in "${installs[@]}"; do
    wait "$pid" || status=1
  done
  return "$status"
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  build_dashboard
  install_npm_peers
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
if ! { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps: apt-get failed" >&2
  exit 1
fi
rm -f "$log"
echo "install-deps: done"
build_dashboard
install_npm_peers
