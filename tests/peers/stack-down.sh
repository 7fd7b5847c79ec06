#!/bin/bash
# stack-down.sh ROOT: stops the peers that stack-up.sh ROOT started, by the
# PIDs it recorded under ROOT, and waits until they are gone. Files are
# left in place for inspection.
set -u
[ $# -ge 1 ] || { echo "usage: $0 ROOT" >&2; exit 2; }
ROOT=$1
# Alive and not a zombie: our peers were started by stack-up.sh, which has
# exited, so whoever reaps them may do so late.
alive() {
  local st
  st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}
for name in telemetry slapd; do
  f=$ROOT/$name.pid
  [ -f "$f" ] || continue
  pid=$(cat "$f")
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 250); do alive "$pid" || break; sleep 0.02; done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
  fi
  rm -f "$f"
done
exit 0
