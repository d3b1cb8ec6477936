#!/usr/bin/env bash
# Memory of stalled event streams on a 100 x 100 simulated rack at frequency 1 (bench/streams.py),
# for the build directory's daemon and, side by side, those of further BIN_DIRs.
# Usage: bench/run-streams.sh [BUILD_DIR [BIN_DIR...]]   STREAMS (512), HOLD_SECONDS (20)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
daemons=("$build/bin/talvor-platformd")
for dir in "${@:2}"; do daemons+=("$(cd "$dir" && pwd)/talvor-platformd"); done
for daemon in "${daemons[@]}"; do
    [ -x "$daemon" ] || { echo "run-streams: $daemon not built"; exit 1; }
done
python3 "$here/streams.py" "${daemons[@]}"
