# Shared by the peer scripts (sourced, not run): one way to make a peer's
# directory, pick its ports, start it, wait until it answers and stop it.
#
# Ports: a peer that can listen on port 0 and write down the port it got
# does so, which no other process can race. Any other gets the kernel's pick
# of a loopback port no socket holds (peer_free_port) and, should someone
# take that port before the peer binds it, is started again on a new one
# (peer_on_free_port).
#
# Each script prints what a test needs as KEY=VALUE lines on its standard
# output (scripts/peers/*.sh start), which the C++ tests read
# (core/peer_script_test_support.hpp), and keeps the peer's pid in its
# directory for `stop DIR`.

# peer_new_dir PREFIX: a new directory $TMPDIR/PREFIX.XXXXXX, in peer_dir.
peer_new_dir() {
  peer_dir=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
}

# peer_check_dir DIR PREFIX NAME: exits 2 unless DIR is one of PREFIX's
# directories, so that `stop` never removes anything else.
peer_check_dir() {
  case "$1" in */"$2".*) ;; *) echo "$3: $1 is not a peer directory" >&2; exit 2 ;; esac
}

# peer_free_port: prints a loopback TCP port that no socket holds now,
# drawn below the kernel's ephemeral range: a peer stopped and resumed on
# its port would otherwise find it handed to some other connection meanwhile.
peer_free_port() {
  python3 -c '
import random, socket
try:
    ephemeral_low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    ephemeral_low = 32768
low = 10000
high = max(low + 1000, ephemeral_low)
for _ in range(200):
    port = random.randrange(low, high)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    raise SystemExit(1)
'
}

# peer_on_free_port LAUNCH: runs `LAUNCH PORT` on free ports until it
# succeeds, at most 20 times; 1 when it never did.
# (Its own names begin with an underscore: LAUNCH sees them, and may set the
# caller's port variables.)
peer_on_free_port() {
  local _launch=$1 _port _try
  for _try in $(seq 1 20); do
    _port=$(peer_free_port) || return 1
    "$_launch" "$_port" && return 0
  done
  return 1
}

# peer_spawn DIR LOG COMMAND...: starts COMMAND in a session of its own (it
# outlives this script and is not hit by the caller's terminal signals), its
# output appended to DIR/LOG (a caller reading this script's output is not
# kept waiting by it), its pid in DIR/pid and in peer_pid.
peer_spawn() {
  local dir=$1 log=$2
  shift 2
  setsid "$@" >>"$dir/$log" 2>&1 </dev/null &
  peer_pid=$!
  echo "$peer_pid" >"$dir/pid"
}

# process_alive PID: true while PID runs. A peer started detached belongs to
# init once its start script ends, and init may collect it seconds after it
# exited: until then `kill -0` still finds it, as a zombie, and a stop that
# waited for it would wait those seconds.
process_alive() {
  local state
  kill -0 "$1" 2>/dev/null || return 1
  state=$(sed -E 's/^[0-9]+ \(.*\) (.).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$state" != Z ]
}

# peer_wait_ready SECONDS PROBE...: runs PROBE until it succeeds, for at most
# SECONDS; 1 when it never did or when the peer of peer_pid ended first (a
# peer that puts itself in the background leaves peer_pid empty).
peer_wait_ready() {
  local end=$((SECONDS + $1))
  shift
  while :; do
    "$@" && return 0
    if [ -n "${peer_pid:-}" ] && ! process_alive "$peer_pid"; then return 1; fi
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}

# peer_listening PORT: whether something accepts connections on
# 127.0.0.1:PORT (a probe for peer_wait_ready).
peer_listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# peer_listening_self PORT: whether the socket listening on 127.0.0.1:PORT
# is one of the peer's own ($peer_pid). Another process that took the port
# first would pass peer_listening while the peer failed to bind it.
peer_listening_self() {
  [ -n "${peer_pid:-}" ] || return 1
  local inode
  # /proc/net/tcp: local address as HEX_IP:HEX_PORT, state 0A is LISTEN.
  inode=$(awk -v want="$(printf '0100007F:%04X' "$1")" '$2 == want && $4 == "0A" {print $10; exit}' /proc/net/tcp)
  [ -n "$inode" ] || return 1
  local fd
  for fd in /proc/"$peer_pid"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
  done
  return 1
}

# peer_closed PORT: whether nothing accepts on 127.0.0.1:PORT any more.
peer_closed() {
  ! peer_listening "$1"
}

# peer_stop_pid FILE: ends the process whose pid FILE holds: TERM, then KILL
# if it is still there after 10 s. Nothing when FILE is missing or empty.
peer_stop_pid() {
  local pid end=$((SECONDS + 10))
  [ -s "$1" ] || return 0
  pid=$(cat "$1")
  kill "$pid" 2>/dev/null || return 0
  while process_alive "$pid" && [ "$SECONDS" -lt "$end" ]; do sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
}

# peer_kill_now DIR: ends the peer of DIR/pid at once (a crash, as a test
# sees it), leaving the rest of DIR.
peer_kill_now() {
  if [ -f "$1/pid" ]; then
    kill -9 "$(cat "$1/pid")" 2>/dev/null || true
    rm -f "$1/pid"
  fi
}

# peer_stop DIR PREFIX NAME [PIDFILE]: stops the peer started in DIR (one of
# PREFIX's directories; its pid in DIR/PIDFILE, DIR/pid by default) and
# removes DIR.
peer_stop() {
  peer_check_dir "$1" "$2" "$3"
  peer_stop_pid "$1/${4:-pid}"
  rm -rf "$1"
}

# peer_give_up DIR LOG MESSAGE: the peer did not start: shows DIR/LOG, ends
# the process of peer_pid, removes DIR and exits 1.
peer_give_up() {
  cat "$1/$2" >&2 2>/dev/null || true
  if [ -n "${peer_pid:-}" ]; then kill "$peer_pid" 2>/dev/null || true; fi
  rm -rf "$1"
  echo "$3" >&2
  exit 1
}

# peer_start_node PREFIX ENTRY LOG READY: starts `node ENTRY DIR` for a
# Node.js peer in a new directory DIR (peer_dir) and waits up to 120 s for
# it to write DIR/READY; 1 (its log shown, DIR removed) when it did not. A
# peer that loads and checks its keys took over 20 s on a fully loaded
# machine, and the identity provider over 60 s on one also building.
peer_start_node() {
  local prefix=$1 entry=$2 log=$3 ready=$4
  peer_new_dir "$prefix"
  peer_spawn "$peer_dir" "$log" node "$entry" "$peer_dir"
  peer_wait_ready 120 test -s "$peer_dir/$ready" && return 0
  cat "$peer_dir/$log" >&2 || true
  # Abandoned with its folder: a peer still starting may not act on SIGTERM
  # yet, and one was seen running on half an hour later.
  kill -KILL "$peer_pid" 2>/dev/null || true
  rm -rf "$peer_dir"
  return 1
}
