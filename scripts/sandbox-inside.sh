#!/usr/bin/env bash
# The part of the sandbox that runs inside the private namespaces; started
# by scripts/sandbox.sh.
set -euo pipefail
box=$1; shift
once=0
[ "${1:-}" = "--once" ] && once=1
repo=$(cd "$(dirname "$0")/.." && pwd)
root=$box/root

ip link set lo up

# Private, empty trees over the agent's fixed locations, then the sandbox's
# folders bound onto them. Outside this namespace nothing changes.
for d in /etc/opt /var/opt /opt; do
  mkdir -p "$d"
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
if [ ! -d /etc/ssl/servercerts ]; then
  mount -t tmpfs -o mode=0755 tmpfs /etc/ssl
fi
for d in /etc/opt/zelkor /var/opt/zelkor /opt/zelkor /etc/ssl/servercerts; do
  mkdir -p "$root$d" "$d"
  mount --bind "$root$d" "$d"
done

agent_pid=""
cleanup() {
  trap - INT TERM EXIT
  echo
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  bash "$repo/tests/peers/stack-down.sh" "$box/stack" || true
  echo "Sandbox stopped. Files are kept in $box."
}
trap cleanup INT TERM EXIT

echo "== starting the directory server and the telemetry server"
bash "$repo/tests/peers/stack-up.sh" "$box/stack" --guid "" --optin yes --stored-optin no >/dev/null

echo "== starting the agent"
"$repo/build/telemetry-agent" 2>"$box/agent.stderr" &
agent_pid=$!
log=/var/opt/zelkor/log/telemetry/agent.log
for _ in $(seq 1 300); do
  grep -q "Agent started Successfully" "$log" 2>/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || { echo "the agent stopped:"; cat "$box/agent.stderr" "$log" 2>/dev/null; exit 1; }
  sleep 0.1
done
sed 's/^/   /' "$log"

echo "== dropping sample telemetry into /var/opt/zelkor/telemetry/data/"
spool=/var/opt/zelkor/telemetry/data
now=$(date +%s)
printf '{"YAVService":"disk","timestamp":%s,"used_pct":71.5,"mounts":["/","/var"]}\n' "$now" >"$spool/disk.json"
printf '{"YAVService":"cpu","timestamp":%s,"load":[0.42,0.37,0.30]}\n' "$now" >"$spool/cpu.json"
printf 'not telemetry\n' >"$spool/broken.txt"
touch -d '-1 minute' "$spool/broken.txt"
ls -l "$spool" | sed 's/^/   /'

echo "== collecting with telemetry-ctl collect"
"$repo/build/telemetry-ctl" collect
echo "== spool after the collection:"
ls -A "$spool" | sed 's/^/   /'

echo
echo "The agent log is $root$log"
echo "Try: sudo nsenter -t $agent_pid -n $repo/build/telemetry-ctl status"
if [ $once -eq 1 ]; then
  exit 0
fi
echo "Press Ctrl-C to stop the sandbox."
while kill -0 "$agent_pid" 2>/dev/null; do sleep 1; done
echo "the agent ended:"; tail -n 5 "$log"
