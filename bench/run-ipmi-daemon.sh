#!/usr/bin/env bash
# The daemon's own monitor pass over 16 simulated BMCs (pass times from /healthz) next to the
# daemon on the slowest of them alone and to ipmi-sensors (serial and parallel), then the same
# behind a 10 ms per request delay.
# Usage: bench/run-ipmi-daemon.sh [BUILD_DIR] [more daemons to measure side by side...]
#        (BMCS=16 PASSES=7 SWEEPS=5 ROUNDS=2 DELAY_MS=10; SIM_CPUS and DAEMON_CPUS, taskset
#        lists such as 8-15 and 0-7, keep simulators and daemons apart)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
daemon="$build/bin/talvor-platformd"
[ -x "$daemon" ] || { echo "run-ipmi-daemon: $daemon not built"; exit 1; }
command -v ipmi_sim >/dev/null || { echo "run-ipmi-daemon: ipmi_sim not installed (openipmi)"; exit 1; }
also=()
for other in "${@:2}"; do also+=(--also "$other"); done
exec python3 "$here/ipmi_daemon.py" "$daemon" "$here/../tests/ipmi/ipmi_sim_fixture.py" \
    "${also[@]}" \
    --bmcs "${BMCS:-16}" --passes "${PASSES:-7}" --sweeps "${SWEEPS:-5}" \
    --rounds "${ROUNDS:-2}" --delay-ms "${DELAY_MS:-10}" \
    ${SIM_CPUS:+--sim-cpus "$SIM_CPUS"} ${DAEMON_CPUS:+--daemon-cpus "$DAEMON_CPUS"}
