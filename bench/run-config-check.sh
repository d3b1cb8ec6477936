#!/usr/bin/env bash
# The time of --check-config on racks of 10 k, 20 k and 40 k boards (bench/config_check.py).
# Usage: bench/run-config-check.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
[ -x "$build/bin/talvor-platformd" ] || { echo "run-config-check: $build/bin/talvor-platformd not built"; exit 1; }
python3 "$here/config_check.py" "$build" "${TALVOR_BENCH_RUNS:-3}"
