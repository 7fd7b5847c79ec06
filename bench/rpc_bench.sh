#!/usr/bin/env bash
# Empty-reply calls (Handler.UpdateAgentConfig) from a Go net/rpc client
# with 1, 8 and 64 concurrent callers on one connection: this endpoint vs
# Go's own net/rpc server; then the endpoint's idle resident memory.
# Usage: bench/rpc_bench.sh BUILD_DIR
set -euo pipefail
build=${1:?build dir}
src=$(cd "$(dirname "$0")/.." && pwd)
go_bin="$build/bench-goclient"
(cd "$src/tests/peers/goclient" && env GO111MODULE=off GOTOOLCHAIN=local GOPROXY=off GOFLAGS= \
  GOCACHE="$build/gocache" GOPATH="$build/gopath" go build -o "$go_bin" .)

run() {  # name, command that prints its address then serves
  local name=$1; shift
  coproc SRV { exec "$@"; }
  local pid=$SRV_PID addr
  read -r addr <&"${SRV[0]}"
  for c in 1 8 64; do echo "$name $("$go_bin" bench -addr "$addr" -c "$c" -d 3s)"; done
  if [[ $name == endpoint ]]; then
    sleep 12  # call threads end after 10 s idle
    echo "endpoint idle RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
  fi
  kill "$pid"; wait "$pid" 2>/dev/null || true
}
run endpoint "$build/bench/rpc_bench_server"
run go-net/rpc "$go_bin" refserver -addr 127.0.0.1:0
