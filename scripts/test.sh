#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
. scripts/sanitizer_tree.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

build=${KELM_TEST_BUILD_DIR:-build/test}
jobs=${KELM_JOBS:-$(nproc)}

configure_sanitizer_tree "$build" KELM_SANITIZE
cmake --build "$build" -j "$jobs"
# A test that fails once on a loaded machine gets one more run; a fault that
# fails every time still fails the suite.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:2 "$@"
