#!/usr/bin/env bash
# scripts/tsan.sh [PROGRAM...]
# Builds the test programs whose code runs on several threads (the runtime,
# the HTTP server and client, the store writers, the identity stores, the
# flow engine and the queues) with ThreadSanitizer in their own build tree,
# build/tsan, and runs them; any data race fails the run. Naming programs
# runs only those; KELM_BUILD_ONLY=1 only builds them.
set -euo pipefail
cd "$(dirname "$0")/.."

# .ci/run has installed them already for the main suite.
[ "${KELM_DEPS_READY:-}" = 1 ] || scripts/install-deps.sh
. scripts/sanitizer_tree.sh
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

build=${KELM_TSAN_BUILD_DIR:-build/tsan}
jobs=${KELM_JOBS:-$(nproc)}
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  programs=(
    kelm_core_tests                # periodic tasks, atomic file writes
    kelm_db_tests                  # the shared SQLite connection and its lock
    kelm_net_tests                 # the HTTP client
    kelm_http_tests                # the HTTP server
    kelm_scheduler_tests           # the cron scheduler
    kelm_telemetry_tests           # history writer, retention, backfill
    kelm_iam_store_tests           # identity stores
    kelm_sinks_push_queue_tests    # the durable push queue
    kelm_sinks_push_tests          # a page's requests built ahead of their sends
    kelm_sinks_push_client_tests   # the push workers
    kelm_sources_runtime_tests     # the connector runtime
    kelm_engine_executor_tests     # the flow engine
    kelm_bus_mqtt_peer_tests       # the MQTT link thread and its acknowledgements
    kelm_sandbox_tests             # script engines on lane and worker threads, the watchdog
    kelm_siem_tests                # the SIEM queues, workers and stop
    kelm_ha_tests                  # lease calls abandoned on their own thread
    kelm_apps_records_tests        # the app record store's connection pool and writers
    kelm_flow_remote_fs_tests      # awaits on a connection's own thread, abandoned by a limit
  )
fi

configure_sanitizer_tree "$build" KELM_TSAN
cmake --build "$build" -j "$jobs" --target "${programs[@]}"
[ "${KELM_BUILD_ONLY:-}" = 1 ] && exit 0

# The programs run side by side, as many at once as processors: a good part
# of their time is spent waiting on the threads and timers they test. Each
# one's output is printed whole when it ends.
run_jobs=${KELM_TSAN_RUN_JOBS:-$jobs}
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
run_one() {
  local p=$1 status=0
  # High-entropy address randomisation leaves no room for the sanitizer's
  # shadow memory on newer kernels; the tests run without it.
  setarch "$(uname -m)" -R "$build/apps/connector/$p" --gtest_brief=1 >"$results/$p.log" 2>&1 || status=$?
  echo "$status" >"$results/$p.status"
  {
    flock 9
    echo "== $p"
    cat "$results/$p.log"
  } 9>>"$results/lock"
}
for p in "${programs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$run_jobs" ]; do wait -n; done
  run_one "$p" &
done
wait
# A program without a recorded status of 0 failed, whatever ended its run.
failed=()
for p in "${programs[@]}"; do
  [ "$(cat "$results/$p.status" 2>/dev/null)" = 0 ] || failed+=("$p")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "tsan: failed: ${failed[*]}" >&2
  exit 1
fi
echo "tsan: ${#programs[@]} programs passed"
