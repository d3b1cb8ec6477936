#!/usr/bin/env bash
# Idle RSS of the daemon on the default simulated rack, and its memory per sensor on a 100 x 100
# rack with the shipped settings and without the reading history (medians of RUNS starts, 3 by
# default). More directories holding a talvor-platformd after the build directory are measured
# side by side with it, start by start.
# Usage: bench/run-memory.sh [BUILD_DIR [BIN_DIR...]]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
[ -x "$build/bin/talvor-platformd" ] || { echo "run-memory: $build/bin/talvor-platformd not built"; exit 1; }
python3 "$here/memory.py" "$build/bin" "${@:2}"
