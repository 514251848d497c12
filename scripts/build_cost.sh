#!/usr/bin/env bash
# scripts/build_cost.sh [BUILD_DIR]
# Measures what a clean build of the sanitizer test tree costs: configures and
# builds it from nothing with the compiler cache off, then prints the CPU
# seconds (user + sys) and wall time of the build, the compiler time summed
# over every step, the 20 most expensive steps, and for the worst translation
# unit the headers it includes directly, each timed alone. KELM_JOBS sets the
# parallelism (all processors by default).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/cost}
jobs=${KELM_JOBS:-$(nproc)}

. scripts/sanitizer_tree.sh
rm -rf "$build"
export CCACHE_DISABLE=1
configure_sanitizer_tree "$build" KELM_SANITIZE
times=$(mktemp)
/usr/bin/time -f '%e %U %S' -o "$times" cmake --build "$build" -j "$jobs" >"$build/build.log"
read -r wall user sys <"$times"
rm -f "$times"

echo "build_cost: $(nproc) processors, $jobs jobs"
awk -v wall="$wall" -v user="$user" -v sys="$sys" 'BEGIN {
  printf "wall %.1f min, cpu %.1f min (user %.0f s + sys %.0f s)\n", wall / 60, (user + sys) / 60, user, sys }'
python3 scripts/build_cost_report.py "$build"
