# Shared by the start scripts of the Node.js test peers (sourced, not run):
# one peer per temporary directory, started detached with its output in a
# log file, ready once it has written a file into that directory.

. "$(dirname "${BASH_SOURCE[0]}")/process_alive.sh"

# node_peer_launch PREFIX ENTRY LOG READY: starts `node ENTRY DIR` in a new
# directory DIR under $TMPDIR named PREFIX.XXXXXX and waits up to 20 s for
# DIR/READY. Sets peer_dir and peer_pid; on failure prints the log, removes
# DIR and returns 1.
node_peer_launch() {
  local prefix=$1 entry=$2 log=$3 ready=$4
  peer_dir=$(mktemp -d "${TMPDIR:-/tmp}/$prefix.XXXXXX")
  # setsid: the peer outlives its start script and is not hit by the
  # caller's terminal signals; its output goes to a file so that a caller
  # reading the script's output is not kept waiting by it.
  setsid node "$entry" "$peer_dir" >"$peer_dir/$log" 2>&1 </dev/null &
  peer_pid=$!
  echo "$peer_pid" >"$peer_dir/pid"
  for _ in $(seq 1 200); do
    [ -s "$peer_dir/$ready" ] && return 0
    process_alive "$peer_pid" || break
    sleep 0.1
  done
  cat "$peer_dir/$log" >&2 || true
  kill "$peer_pid" 2>/dev/null || true
  rm -rf "$peer_dir"
  return 1
}

# node_peer_stop DIR PREFIX NAME: stops the peer started in DIR (which must
# be one of PREFIX's directories) and removes DIR.
node_peer_stop() {
  local dir=$1 prefix=$2 name=$3 pid
  case "$dir" in */"$prefix".*) ;; *) echo "$name: $dir is not a peer directory" >&2; exit 2 ;; esac
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    if kill "$pid" 2>/dev/null; then
      for _ in $(seq 1 50); do
        process_alive "$pid" || break
        sleep 0.1
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir"
}
