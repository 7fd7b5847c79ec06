#!/usr/bin/env bash
# RPC endpoint benchmark: calls/s and p99 latency from one Go net/rpc client
# connection with 1, 8 and 64 concurrent callers, against
#   endpoint-empty    this endpoint, methods answering the empty reply;
#   endpoint-handler  this endpoint with the real Handler, empty spool
#                     (Handler.GetTelemetryHandler);
#   go-net/rpc        Go's own net/rpc server, empty methods (the baseline).
# The three servers run side by side and are measured interleaved, REPS
# rounds of DUR each, so machine noise hits them alike; the median of the
# rounds is reported. Then the endpoint's idle resident memory, after its
# call threads have ended.
# Usage: bench/rpc_bench.sh BUILD_DIR [REPS] [DUR]
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
reps=${2:-5}
dur=${3:-2s}
src=$(cd "$(dirname "$0")/.." && pwd)
go_bin="$build/gobench"
(cd "$src/bench/gobench" && env GO111MODULE=off GOTOOLCHAIN=local GOPROXY=off GOFLAGS= \
  GOCACHE="$build/gocache" GOPATH="$build/gopath" go build -o "$go_bin" .)

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

start() {  # command that prints its address then serves; sets $addr, $pid
  local out
  out=$(mktemp)
  "$@" >"$out" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do [[ -s $out ]] && break; sleep 0.05; done
  read -r addr <"$out"
  rm -f "$out"
}
start "$build/bench/rpc_bench_server" empty;   empty_addr=$addr; empty_pid=$pid
start "$build/bench/rpc_bench_server" handler; handler_addr=$addr
start "$go_bin" refserver -addr 127.0.0.1:0;   go_addr=$addr

results=$(mktemp)
for rep in $(seq "$reps"); do
  for c in 1 8 64; do
    echo "go-net/rpc $("$go_bin" bench -addr "$go_addr" -method Handler.UpdateAgentConfig -c "$c" -d "$dur")" >>"$results"
    echo "endpoint-empty $("$go_bin" bench -addr "$empty_addr" -method Handler.UpdateAgentConfig -c "$c" -d "$dur")" >>"$results"
    echo "endpoint-handler $("$go_bin" bench -addr "$handler_addr" -method Handler.GetTelemetryHandler -c "$c" -d "$dur")" >>"$results"
  done
done

/usr/bin/python3 - "$results" <<'PY'
import json, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, js = line.split(" ", 1)
    r = json.loads(js)
    rows.setdefault((name, r["callers"]), []).append(r)
def med(name, c, key):
    return statistics.median(x[key] for x in rows[(name, c)])
print("| callers | server | calls/s (median) | p99 (median) | calls/s vs Go net/rpc | rounds (calls/s) |")
print("|---|---|---|---|---|---|")
for c in (1, 8, 64):
    base = med("go-net/rpc", c, "calls_per_s")
    for name in ("go-net/rpc", "endpoint-empty", "endpoint-handler"):
        cps = med(name, c, "calls_per_s")
        p99 = med(name, c, "p99_us")
        runs = ", ".join(f'{x["calls_per_s"]:.0f}' for x in rows[(name, c)])
        print(f"| {c} | {name} | {cps:,.0f} | {p99/1000:.2f} ms | {cps/base:.2f} | {runs} |")
PY
rm -f "$results"

sleep 12  # call threads end after 10 s without work
echo "endpoint idle RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$empty_pid/status)," \
     "threads: $(awk '/Threads/ {print $2}' /proc/$empty_pid/status)"
