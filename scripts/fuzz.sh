#!/usr/bin/env bash
# scripts/fuzz.sh NAME SECONDS
# Builds the fuzz target NAME (json, yaml, ...) with clang and libFuzzer in
# its own build tree and runs it for SECONDS, starting from its seed inputs.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 2 ]; then
  echo "usage: scripts/fuzz.sh NAME SECONDS   (NAME: $(find apps/connector/src libs -name '*_fuzz.cpp' -printf '%f\n' | sort | sed 's/_reader_fuzz.cpp//;s/_fuzz.cpp//' | tr '\n' ' '))" >&2
  exit 2
fi
name=$1
seconds=$2

scripts/install-deps.sh

# The targets are built by clang 16: its own symbolizer (installed with the
# dependencies) turns the reports' addresses into file and line, and an
# undefined-behaviour report ends the run like any other fault instead of
# scrolling past.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

target=${name}_reader_fuzz
# Targets sit at any depth under src/ (flow/model/flow_doc_fuzz.cpp) or
# in a library under libs/.
src=$(find apps/connector/src libs \( -name "${target}.cpp" -o -name "${name}_fuzz.cpp" \) | head -n 1)
if [ -z "$src" ]; then
  echo "fuzz.sh: no fuzz target named $name" >&2
  exit 2
fi
target=$(basename "$src" .cpp)

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DKELM_FUZZ=ON -DKELM_TESTS=OFF >/dev/null
cmake --build build/fuzz --target "$target" -j "$(nproc)"

corpus=build/fuzz/corpus/$name
mkdir -p "$corpus"
# A target's seeds sit in fuzz_seeds/ beside it; the readers of JSON and
# YAML start from the conformance suite and the example configurations.
seeds=()
case $name in
  # Without the shared conformance suite beside the checkout, the reader
  # starts from its own seeds.
  json)
    seeds=(../shared/testdata/json-test-suite/test_parsing)
    [ -d "${seeds[0]}" ] || seeds=(apps/connector/src/core/json_fuzz_seeds)
    ;;
  # The schema validator starts from the schema conformance suite's files.
  json_schema) seeds=(../shared/testdata/json-schema-test-suite/tests/draft2020-12 ../shared/testdata/json-schema-test-suite/tests/draft7) ;;
  yaml) seeds=(examples tests/data/config) ;;
  # The checker starts from the document reader's seeds and its own.
  flow_check) seeds=(apps/connector/src/flow/model/fuzz_seeds apps/connector/src/engine/check/fuzz_seeds) ;;
  # The tool arguments' seeds are argument objects; the reader's are messages.
  mcp_rpc) seeds=(apps/connector/src/api/mcp/rpc_fuzz_seeds) ;;
  mcp_cap) seeds=(apps/connector/src/api/mcp/cap_fuzz_seeds) ;;
  # The session client's seeds are whole reply streams, not single frames.
  cip_session) seeds=(apps/connector/src/sources/ethernetip/cip/session_fuzz_seeds) ;;
  *) [ -d "$(dirname "$src")/fuzz_seeds" ] && seeds=("$(dirname "$src")/fuzz_seeds") ;;
esac
bin=$(find build/fuzz -type f -name "$target" -perm -u+x | head -n 1)
exec "$bin" -max_total_time="$seconds" -timeout=5 "$corpus" "${seeds[@]}"
