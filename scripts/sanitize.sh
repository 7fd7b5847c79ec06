#!/usr/bin/env bash
# Builds the whole project under a sanitizer and runs every test there
# (unit, real peers and, as root, end to end).
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/sanitize.sh tsan   ThreadSanitizer (build-tsan/)
# Further arguments go to ctest, e.g. -L rpc or -R Collection.
# The presets (CMakePresets.json) set the flags and the sanitizer options:
# any report fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."

kind="${1:-}"
case "$kind" in
  asan|tsan) shift ;;
  *) echo "usage: $0 asan|tsan [ctest arguments...]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
cmake --preset "$kind" >/dev/null
cmake --build --preset "$kind" -j"$(nproc)"
ctest --preset "$kind" -j"$(nproc)" "$@"
