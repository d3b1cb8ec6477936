#!/usr/bin/env bash
# The registry over CORBA: the daemon beside a bare servant, HTTP for comparison, 50 stalled
# connections, RSS with and without <corba> (bench/corba_bench.py says how).
# Usage: bench/run-corba.sh [BUILD_DIR]   (CPU=N, CALLS=N)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
[ -x "$build/bench/corba_get_bench" ] || { echo "run-corba: $build/bench/corba_get_bench not built"; exit 1; }
python3 "$here/corba_bench.py" "$build"
