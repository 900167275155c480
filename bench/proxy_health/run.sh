#!/usr/bin/env bash
# /health through the local proxy with 64 concurrent keep-alive clients (wrk).
# Usage: bench/proxy_health/run.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-build-bench}
seconds=${2:-10}
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$root" -B "$root/$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLK_BUILD_BENCH=ON >/dev/null
cmake --build "$root/$build" --target bench_proxy_health -j4 >/dev/null
coproc SERVER { "$root/$build/bench/proxy_health/bench_proxy_health"; }
read -r port token <&"${SERVER[0]}"
wrk -t4 -c64 -d"${seconds}s" --latency "http://127.0.0.1:${port}/u/${token}/health"
exec {SERVER[1]}>&-
wait "$SERVER_PID"
