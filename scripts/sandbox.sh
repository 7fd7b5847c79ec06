#!/usr/bin/env bash
# Runs the real agent in a local sandbox: its own directory server (slapd on
# 636/389), its own telemetry server (HTTPS with client certificates on
# 19000) and sample telemetry, all inside private mount and network
# namespaces so nothing on this machine is touched or reachable from outside.
# The agent's fixed paths are bind-mounted from sandbox-run/root/.
#
#   bash scripts/sandbox.sh          run until Ctrl-C
#   bash scripts/sandbox.sh --once   collect once and stop (for scripts)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "The sandbox needs root (private namespaces and bind mounts): run it with sudo." >&2
  exit 1
fi
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target telemetry-agent telemetry-ctl

box=$PWD/sandbox-run
rm -rf "$box"
mkdir -p "$box"
exec unshare --mount --net --propagation private bash scripts/sandbox-inside.sh "$box" "$@"
