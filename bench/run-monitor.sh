#!/usr/bin/env bash
# The monitor pass: the daemon's own (10 x 100 simulated rack, filters off, pinned to one CPU,
# with and without one events client, pass times from /healthz and the daemon's CPU per pass),
# then one in-process pass over 100 x 100 with log files on a tmpfs and on the disk.
# Usage: bench/run-monitor.sh [BUILD_DIR] [more daemons to measure side by side...]
#        (TALVOR_BENCH_CPU, TALVOR_BENCH_CLIENT_CPU pick the CPUs; TALVOR_BENCH_TMPFS and
#        TALVOR_BENCH_DISK the in-process log directories)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
daemon="$build/bin/talvor-platformd"
[ -x "$daemon" ] || { echo "run-monitor: $daemon not built"; exit 1; }
python3 "$here/monitor_daemon.py" "$daemon" "${@:2}" --cpu "${TALVOR_BENCH_CPU:-1}" \
    --client-cpu "${TALVOR_BENCH_CLIENT_CPU:-2}"
exe="$build/bench/bench_monitor"
[ -x "$exe" ] || { echo "run-monitor: $exe not built"; exit 1; }
"$exe" --benchmark_min_time=0.5 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true
