#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine and checks the
# installed unit with systemd-analyze. Changes the machine: run it where
# installing the agent is wanted (or on a throw-away machine).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target telemetry-agent telemetry-ctl
(cd build && cpack -G DEB)
deb=$(ls -t build/telemetry-agent_*.deb | head -n 1)
dpkg -i "$deb"
systemd-analyze verify telemetry-agent.service
echo "installed $deb; unit verified"
