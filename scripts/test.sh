#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite.
# KELM_DEPS_READY=1 skips the installs; KELM_BUILD_ONLY=1 stops after the
# build.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "${KELM_DEPS_READY:-}" = 1 ] || scripts/install-deps.sh
. scripts/sanitizer_tree.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

build=${KELM_TEST_BUILD_DIR:-build/test}
jobs=${KELM_JOBS:-$(nproc)}
# Most tests spend their time waiting on a peer or a started service, not
# on a processor: four more tests than processors keep them busy (on two,
# the suite then leaves about a sixth of their time idle). More than that
# let the peer tests' timing slip on a loaded machine, for little gain.
test_jobs=${KELM_TEST_JOBS:-$((jobs + 4))}

configure_sanitizer_tree "$build" KELM_SANITIZE
cmake --build "$build" -j "$jobs"
[ "${KELM_BUILD_ONLY:-}" = 1 ] && exit 0
# The tests that drive Chromium take a "browser" slot each: one per
# processor, however many other tests run beside them.
# (ctest reads it from the test tree, so the path must not be relative.)
resources="$(cd "$build" && pwd)/test-resources.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"browser": [{"id": "0", "slots": %d}]}]}\n' "$jobs" >"$resources"
set -- --resource-spec-file "$resources" "$@"
# A test that fails once on a loaded machine gets one more run, one test per
# processor; a fault that fails every time still fails the suite. A test that passed only on that
# rerun is listed, so that a flaky test shows at every run instead of hiding.
failed_log="$build/Testing/Temporary/LastTestsFailed.log"
rm -f "$failed_log"
if ctest --test-dir "$build" --output-on-failure -j "$test_jobs" "$@"; then
  exit 0
fi
if [ ! -s "$failed_log" ]; then
  exit 1
fi
first_failures=$(cut -d: -f2- "$failed_log" | sort -u)
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --rerun-failed "$@" || status=$?
still_failing=""
if [ "$status" -ne 0 ] && [ -f "$failed_log" ]; then
  still_failing=$(cut -d: -f2- "$failed_log" | sort -u)
fi
passed_on_rerun=$(comm -23 <(printf '%s\n' "$first_failures") <(printf '%s\n' "$still_failing") | sed '/^$/d')
if [ -n "$passed_on_rerun" ]; then
  echo
  echo "Tests that passed only on their rerun:"
  sed 's/^/  /' <<<"$passed_on_rerun"
fi
exit "$status"
