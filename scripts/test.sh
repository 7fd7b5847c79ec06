#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: a short
# run of each fuzz target, then unit, in-process peers and the end-to-end
# suite (root: private namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
# A short run of every fuzz target (seconds each) from the seed corpora.
bash scripts/fuzz.sh --short
cd build
ctest --output-on-failure --timeout 600 -j"$(nproc)" "$@"
