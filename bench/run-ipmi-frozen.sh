#!/usr/bin/env bash
# One simulated BMC frozen (SIGSTOP) and thawed under 16 HTTP clients: the daemon with
# backend="ipmi" on 16 ipmi_sim BMCs; the healthy boards' GET latency before, during and after,
# the frozen board's answers, its recovery after SIGCONT and the workers' passes from /healthz.
# Usage: bench/run-ipmi-frozen.sh [BUILD_DIR]
#   (FROZEN=proc16 CLIENTS=16 FROZEN_CLIENTS=4 DURATION=28 FREEZE_AT=8 FREEZE_FOR=10 RATE=0
#    TIMEOUT_MS=2000 RECONNECT_S=2; KEEP_LOG=DIR keeps the daemon's log)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
daemon="$build/bin/talvor-platformd"
module="$build/tests/ipmi/oem_regs.so"
[ -x "$daemon" ] || { echo "run-ipmi-frozen: $daemon not built"; exit 1; }
[ -f "$module" ] || { echo "run-ipmi-frozen: $module not built"; exit 1; }
command -v ipmi_sim >/dev/null ||
    { echo "run-ipmi-frozen: ipmi_sim not installed (openipmi)"; exit 1; }
exec python3 "$here/ipmi_frozen.py" "$daemon" "$here/../tests/ipmi/ipmi_sim_fixture.py" "$module" \
    --frozen "${FROZEN:-proc16}" --clients "${CLIENTS:-16}" \
    --frozen-clients "${FROZEN_CLIENTS:-4}" \
    --seconds "${DURATION:-28}" --freeze-at "${FREEZE_AT:-8}" --freeze-for "${FREEZE_FOR:-10}" \
    --rate "${RATE:-0}" --timeout-ms "${TIMEOUT_MS:-2000}" --reconnect-s "${RECONNECT_S:-2}" \
    ${KEEP_LOG:+--keep-log "$KEEP_LOG"}
