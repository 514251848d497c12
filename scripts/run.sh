#!/usr/bin/env bash
# Installs the dependencies, builds an optimised kelm-loom and starts it on
# examples/config.yaml (which needs no outside service).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELM_TESTS=OFF >/dev/null
cmake --build build/release --target kelm-loom -j "$(nproc)"
exec build/release/apps/connector/kelm-loom examples/config.yaml
