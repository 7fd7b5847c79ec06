#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang 16 with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each in turn, one at a time.
#   scripts/fuzz.sh --short                 every target for a fixed number of
#                                           inputs from the seeds, with a fixed
#                                           seed (part of the tests)
#   scripts/fuzz.sh --long MINUTES [NAME..] each (or each named) target for
#                                           MINUTES, growing the corpus kept
#                                           in build-fuzz/corpus/<target>
# A crash, hang, sanitizer report or broken invariant stops with status 1;
# the input is left in build-fuzz/findings/. Reproduce one with
#   build-fuzz/fuzz/<target>_fuzz <input>
# Seeds live in fuzz/corpus/<target>/ (written by build-fuzz/fuzz/make_fuzz_seeds).
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(gob_decoder netrpc_stream http_request json_reader json_relayout settings directory_config discover)
mode="${1:-}"
case "$mode" in
  --short) seconds=5; shift ;;
  --long)
    [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "usage: $0 --long MINUTES [target...]" >&2; exit 2; }
    seconds=$(( $2 * 60 )); shift 2 ;;
  *) echo "usage: $0 --short | --long MINUTES [target...]" >&2; exit 2 ;;
esac
(($#)) && targets=("$@")

bash scripts/install-deps.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz

mkdir -p build-fuzz/findings build-fuzz/logs
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
status=0
for t in "${targets[@]}"; do
  bin="build-fuzz/fuzz/${t}_fuzz"
  [[ -x "$bin" ]] || { echo "no such target: $t" >&2; exit 2; }
  if [[ "$mode" == --short ]]; then
    work="$(mktemp -d)"
  else
    work="build-fuzz/corpus/$t"
    mkdir -p "$work"
  fi
  log="build-fuzz/logs/$t.log"
  start=$(date +%s)
  # The short run is part of the test command, so it must not depend on
  # luck: a fixed seed and a fixed number of inputs per target (the time
  # limit only caps a slow machine).
  limits=(-max_total_time="$seconds")
  if [[ "$mode" == --short ]]; then
    case "$t" in
      netrpc_stream|http_request) runs=3000 ;;
      *) runs=50000 ;;
    esac
    limits=(-seed=1 -runs="$runs" -max_total_time=60)
  fi
  if "$bin" "${limits[@]}" -timeout=30 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t-" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz $t: ok, ${runs:-?} runs in $(( $(date +%s) - start )) s, $cov"
  else
    echo "fuzz $t: FAILED (see $log and build-fuzz/findings/)"
    tail -n 40 "$log"
    status=1
  fi
  [[ "$mode" == --short ]] && rm -rf "$work"
done
exit $status
