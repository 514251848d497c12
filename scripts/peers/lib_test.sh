#!/usr/bin/env bash
# Tests of lib.sh, the peer scripts' launcher: ports, start, readiness and
# stop, each on a small stand-in peer. Prints one line per failed check and
# exits 1 when there is any.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kelm-peer-lib-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A free port is one a server can bind at once.
port=$(peer_free_port)
case "$port" in '' | *[!0-9]*) fail "peer_free_port printed '$port'" ;; esac
python3 -c "import socket, sys; s = socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1])))" "$port" ||
  fail "port $port from peer_free_port could not be bound"

# A launch is tried again on a new port until it succeeds; one that never
# does ends the loop with a failure rather than going on for ever.
tried=()
fails_twice() {
  tried+=("$1")
  [ "${#tried[@]}" -ge 3 ]
}
if ! peer_on_free_port fails_twice; then
  fail "peer_on_free_port gave up on a launch that succeeds at the third port"
elif [ "${#tried[@]}" -ne 3 ]; then
  fail "peer_on_free_port tried ${#tried[@]} ports, not 3"
fi
never() { false; }
peer_on_free_port never && fail "peer_on_free_port succeeded with a launch that always fails"

# A launch may set its caller's port variables (the loop's own names do not
# hide them).
sets_port() {
  port=$1
}
caller() {
  local port=
  peer_on_free_port sets_port
  [ -n "$port" ] || fail "a launch's port did not reach its caller"
}
caller

# The spawned peer runs detached from our output: reading what a start
# prints ends when the start does, while the peer goes on.
out=$(
  peer_new_dir kelm-lib-peer
  peer_spawn "$peer_dir" peer.log sleep 600
  echo "$peer_dir $peer_pid"
)
read -r dir pid <<<"$out"
[ "$(cat "$dir/pid" 2>/dev/null)" = "$pid" ] || fail "peer_spawn did not keep pid $pid in $dir/pid"
kill -0 "$pid" 2>/dev/null || fail "the spawned peer $pid did not outlive its start"

# stop refuses a directory that is not the peer's, and removes the peer's.
other=$(mktemp -d "$work/not-a-peer.XXXXXX")
(peer_stop "$other" kelm-lib-peer lib_test.sh 2>/dev/null)
[ $? -eq 2 ] || fail "peer_stop of a foreign directory did not exit 2"
[ -d "$other" ] || fail "peer_stop removed a foreign directory"
peer_stop "$dir" kelm-lib-peer lib_test.sh
[ -e "$dir" ] && fail "peer_stop left $dir"
process_alive "$pid" && fail "peer_stop left the peer $pid running"

# An exited process nobody has collected yet counts as gone: `kill -0`
# still finds such a zombie, and a stop waiting on it would wait its limit.
# The zombie's parent never waits for it (a shell may collect an ended
# background job before it executes its next command).
exec 4< <(python3 -c '
import os, time
child = os.fork()
if child == 0:
    os._exit(0)
print(os.getpid(), child, flush=True)
time.sleep(30)')
read -r holder zombie <&4
for _ in $(seq 1 600); do
  [ "$(sed -E 's/^[0-9]+ \(.*\) (.).*/\1/' "/proc/$zombie/stat" 2>/dev/null)" = Z ] && break
  sleep 0.05
done
kill -0 "$zombie" 2>/dev/null || fail "the zombie $zombie was collected before the check"
process_alive "$zombie" && fail "process_alive took the zombie $zombie for a running process"
kill "$holder" 2>/dev/null || true
exec 4<&-

# Waiting for readiness ends as soon as the peer ends, not at the limit (a
# test run's time-out would catch a wait for the full hour).
peer_new_dir kelm-lib-peer
peer_spawn "$peer_dir" peer.log sh -c 'exit 3'
peer_wait_ready 3600 false && fail "peer_wait_ready reported a peer that ended as ready"
rm -rf "$peer_dir"

# Ready once the probe succeeds: a listener the peer opens.
peer_new_dir kelm-lib-peer
port=$(peer_free_port)
peer_spawn "$peer_dir" peer.log python3 -c "
import socket, sys, time
s = socket.socket(); s.bind(('127.0.0.1', $port)); s.listen()
time.sleep(600)"
peer_wait_ready 3600 peer_listening "$port" || fail "peer_wait_ready missed the listener on $port"
peer_listening_self "$port" || fail "peer_listening_self missed the peer's own listener on $port"
# The same port seen from another peer's side: open, but not its socket.
listener_pid=$peer_pid
peer_pid=$$
peer_listening "$port" || fail "the listener on $port went away"
peer_listening_self "$port" && fail "peer_listening_self took another process's listener on $port for the peer's"
peer_pid=$listener_pid
peer_stop "$peer_dir" kelm-lib-peer lib_test.sh
peer_pid=
peer_wait_ready 3600 peer_closed "$port" || fail "port $port stayed open after peer_stop"

[ "$failures" -eq 0 ] || exit 1
echo "lib_test.sh: every check passed"
