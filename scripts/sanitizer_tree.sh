# Sourced by the scripts that build a sanitizer tree (test.sh, tsan.sh,
# build_cost.sh), so that all of them configure it alike. The trees are built
# by clang 16 without optimisation: that compiles in about a third of the
# compiler time GCC 12 needs at -O1 (scripts/build_cost.sh measures it).
KELM_SANITIZER_CXX=${KELM_SANITIZER_CXX:-clang++-16}

# configure_sanitizer_tree DIR KELM_SANITIZE|KELM_TSAN
configure_sanitizer_tree() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$KELM_SANITIZER_CXX" \
    "-D$2=ON" -DKELM_TESTS=ON >/dev/null
}

# The sanitizers look for llvm-symbolizer on PATH, but the one there may be an
# older LLVM's, which cannot read the trees' zstd-compressed line tables (and
# Debian's relative link to it is refused): they are given clang 16's own.
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
if [ -x "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}
  export TSAN_SYMBOLIZER_PATH=${TSAN_SYMBOLIZER_PATH:-$symbolizer}
fi

# The sanitizer tree and the race detector's tree together need more room in
# the compiler cache than its 5 GB default: with less, the second tree's
# objects push out the first's, and a second clone built right after a first
# misses. A larger limit set by the user stays.
if command -v ccache >/dev/null && [ -z "${CCACHE_MAXSIZE:-}" ]; then
  configured=$(ccache -k max_size 2>/dev/null || echo 0)
  if [ "$(numfmt --from=auto "$configured" 2>/dev/null || echo 0)" -lt 30000000000 ]; then
    export CCACHE_MAXSIZE=30G
  fi
fi
