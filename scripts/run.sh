#!/usr/bin/env bash
# Installs the dependencies, builds an optimised kelm-loom and starts it on
# examples/config.yaml with the example flow (which need no outside service).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELM_TESTS=OFF >/dev/null
cmake --build build/release --target kelm-loom -j "$(nproc)"
# The example flow (a schedule that fires every minute, its readings split
# into records for the local store and the live hub) is the first flow; a
# flow deployed since then is kept.
mkdir -p data
[ -e data/flow.json ] || cp examples/flow.json data/flow.json
exec build/release/apps/connector/kelm-loom examples/config.yaml
