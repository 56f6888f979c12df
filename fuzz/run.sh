#!/usr/bin/env bash
# Runs one fuzz target for a while: fuzz/run.sh TARGET SECONDS [libFuzzer flags...]
# TARGET is the name without "_fuzz" (json, http_server, ...). The seed corpus fuzz/corpus/TARGET is
# only read; new inputs go to BUILD/fuzz-work/TARGET, crashes to BUILD/fuzz-artifacts/TARGET/, the
# output to BUILD/fuzz-logs/TARGET.log. BUILD is $LUMETA_FUZZ_BUILD, else build-fuzz/ in the
# checkout, configured and built here when the target is missing.
# Ends with one line: executions, speed, coverage (edges), features and corpus size.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer flags...]" >&2
  exit 2
fi
target=$1 seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${LUMETA_FUZZ_BUILD:-$repo/build-fuzz}
bin=$build/fuzz/${target}_fuzz

if [ ! -x "$bin" ] || [ -z "${LUMETA_FUZZ_BUILD:-}" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ -DLUMETA_FUZZ=ON -DLUMETA_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target "${target}_fuzz" >/dev/null
fi

work=$build/fuzz-work/$target
artifacts=$build/fuzz-artifacts/$target
logs=$build/fuzz-logs
mkdir -p "$work" "$artifacts" "$logs"
seeds=()
[ -d "$here/corpus/$target" ] && seeds+=("$here/corpus/$target")
log=$logs/$target.log

status=0
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 \
  -artifact_prefix="$artifacts/" "$@" "$work" "${seeds[@]}" >"$log" 2>&1 || status=$?

if [ $status -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz $target: FAILED (exit $status); inputs in $artifacts/" >&2
  exit $status
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
echo "fuzz $target: ${seconds}s, ${runs:-?} executions (${speed:-?}/s), coverage ${cov:-?} edges, ${ft:-?} features, corpus ${corp:-?}"
