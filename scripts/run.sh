#!/usr/bin/env bash
# Installs the dependencies, builds an optimised kelm-loom and starts it on
# examples/config.yaml with the example flow (which need no outside service).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# Optimised builds use clang 16, as the sanitizer trees do: GCC 12 at -O3
# builds a service whose approvals worker crashes on its first sweep.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="${KELM_CXX:-clang++-16}" \
  -DKELM_TESTS=OFF >/dev/null
cmake --build build/release --target kelm-loom -j "$(nproc)"
# The example flow (a schedule that fires every minute, its readings split
# into records for the local store and the live hub) is the first flow; a
# flow deployed since then is kept.
mkdir -p data
[ -e data/flow.json ] || cp examples/flow.json data/flow.json
exec build/release/apps/connector/kelm-loom examples/config.yaml
