#!/usr/bin/env bash
# One monitor pass over 100 boards x 100 sensors, log files on a tmpfs and on the disk.
# Usage: bench/run-monitor.sh [BUILD_DIR]   (TALVOR_BENCH_TMPFS / TALVOR_BENCH_DISK pick the dirs)
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
exe="$build/bench/bench_monitor"
[ -x "$exe" ] || { echo "run-monitor: $exe not built"; exit 1; }
"$exe" --benchmark_min_time=0.5 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true "${@:2}"
