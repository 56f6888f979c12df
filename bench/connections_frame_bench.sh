#!/bin/sh
# The connections page with 2,000 connections read every second, in headless Chromium against the
# service and the router stand-in: the median time per update of the page (the table brought in
# line and laid out), against a reference measured in the same page and run, a plain new table of
# the same answer. Goal: under 16 ms per update at the median.
#
#     bench/connections_frame_bench.sh [build dir] [connections] [updates]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
export LUMETA_BIN="$build/lumeta-openclash"
export LUMETA_TEST_BIN="$build/tests/lumeta-openclash-test"
export LUMETA_WEB_DIR="$build/web"
export LUMETA_BENCH_CONNECTIONS="${2:-2000}"
export LUMETA_BENCH_UPDATES="${3:-30}"
cd "$here/../tests/browser"
node --test live.test.mjs 2>&1 | grep -E 'median|ratio|^not ok|^# fail [1-9]' | sed 's/^# //' || true
