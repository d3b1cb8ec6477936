#!/usr/bin/env bash
# Idle RSS of the daemon on the default simulated rack, and its memory per sensor on a 100 x 100
# rack (medians of three starts each).
# Usage: bench/run-memory.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
[ -x "$build/bin/talvor-platformd" ] || { echo "run-memory: $build/bin/talvor-platformd not built"; exit 1; }
python3 "$here/memory.py" "$build/bin" "${@:2}"
