#!/usr/bin/env bash
# The simulated rack: loading 100 boards x 100 sensors, and Read plus six thresholds per sensor.
# Usage: bench/run-rack.sh [BUILD_DIR]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
exe="$build/bench/bench_rack"
[ -x "$exe" ] || { echo "run-rack: $exe not built"; exit 1; }
"$exe" --benchmark_min_time=1 --benchmark_counters_tabular=true
