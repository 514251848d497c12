#!/usr/bin/env bash
# scripts/build_cost.sh [BUILD_DIR [TARGET...]]
# scripts/build_cost.sh --second-clone [BUILD_DIR [TARGET...]]
# Measures what a clean build of the sanitizer test tree costs: configures and
# builds it from nothing with the compiler cache off, then prints the CPU
# seconds (user + sys) and wall time of the build, the compiler time summed
# over every step, the 20 most expensive steps, and for the worst translation
# unit the headers it includes directly, each timed alone. KELM_JOBS sets the
# parallelism (all processors by default). Naming targets builds only those.
#
# --second-clone measures what CI's fresh clone gets from the cache instead:
# it builds the tree here with an empty private cache, then a clone of HEAD
# in another folder against that cache (in the same BUILD_DIR inside it, as
# CI's clone builds the tree where a session does), and prints the second
# build's hits and misses. KELM_COST_CCACHE_DIR and KELM_COST_CLONE_DIR choose the folders
# (fresh temporary ones by default); both are removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=clean
if [ "${1:-}" = --second-clone ]; then
  mode=second-clone
  shift
fi
build=${1:-build/cost}
shift || true
targets=("$@")
jobs=${KELM_JOBS:-$(nproc)}

. scripts/sanitizer_tree.sh

# timed_build DIR: a clean configure and build of DIR from the current folder,
# its "wall user sys" seconds left in $timed.
timed_build() {
  rm -rf "$1"
  configure_sanitizer_tree "$1" KELM_SANITIZE
  local times
  times=$(mktemp)
  /usr/bin/time -f '%e %U %S' -o "$times" \
    cmake --build "$1" -j "$jobs" ${targets[@]+--target "${targets[@]}"} >"$1/build.log"
  timed=$(cat "$times")
  rm -f "$times"
}

print_times() {
  awk -v label="$1" -v t="$2" 'BEGIN { split(t, f, " ")
    printf "%s: wall %.1f min, cpu %.1f min (user %.0f s + sys %.0f s)\n",
      label, f[1] / 60, (f[2] + f[3]) / 60, f[2], f[3] }'
}

echo "build_cost: $(nproc) processors, $jobs jobs, ${targets[*]:-all targets}"

if [ "$mode" = clean ]; then
  export CCACHE_DISABLE=1
  timed_build "$build"
  print_times "clean build, cache off" "$timed"
  python3 scripts/build_cost_report.py "$build"
  exit 0
fi

# The clone builds in the same folder relative to it: the cache keys debug
# information on the build folder's path inside the checkout.
case $build in
  /*) echo "build_cost: --second-clone takes a build folder inside the checkout, not $build" >&2; exit 2 ;;
esac
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "build_cost: the checkout has uncommitted changes; the clone builds HEAD without them" >&2
fi
cache=${KELM_COST_CCACHE_DIR:-$(mktemp -d)}
clone=${KELM_COST_CLONE_DIR:-$(mktemp -d)/kelm-second-clone}
trap 'rm -rf "$cache" "$clone"' EXIT
rm -rf "$cache" "$clone"
mkdir -p "$cache"
export CCACHE_DIR=$cache CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-50G}
unset CCACHE_DISABLE

timed_build "$build"
print_times "first checkout, empty cache" "$timed"
git clone --quiet . "$clone"
# The dashboard is built by npm, not kept in git; the clone takes this one's.
[ -d web/dist ] && cp -a web/dist "$clone/web/"
ccache -z >/dev/null
here=$PWD
cd "$clone"
timed_build "$build"
print_times "second clone, same cache" "$timed"
cd "$here"
ccache -s
