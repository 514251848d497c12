# Sourced by the peer scripts. process_alive PID: true while PID runs.
# A peer started detached belongs to init once its start script ends, and
# init may collect it seconds after it exited: until then `kill -0` still
# finds it, as a zombie, and a stop that waits for it waits those seconds.
process_alive() {
  local state
  kill -0 "$1" 2>/dev/null || return 1
  state=$(sed -E 's/^[0-9]+ \(.*\) (.).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$state" != Z ]
}
