#!/usr/bin/env bash
# One slow board, side by side with more daemons: on the simulated rack (proc1 answers every
# call 5 s late), then on 16 ipmi_sim BMCs (one behind a relay adding 2 s per request). The other
# boards' worker passes, sensor logs and the watchdog must stay on time and /healthz must name
# the slow board; see bench/late_board.py for the figures.
# Usage: bench/run-late-board.sh [BUILD_DIR] [more daemons to measure side by side...]
#   (DURATION=15 WATCHDOG_S=4; SIM_SLOW=proc1 SIM_DELAY_MS=5000; SLOW=proc16 DELAY_MS=2000)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
daemon="$build/bin/talvor-platformd"
module="$build/tests/ipmi/oem_regs.so"
[ -x "$daemon" ] || { echo "run-late-board: $daemon not built"; exit 1; }
also=()
for other in "${@:2}"; do also+=(--also "$other"); done
status=0
python3 "$here/late_board.py" "$daemon" --simulated "${also[@]}" --slow "${SIM_SLOW:-proc1}" \
    --delay-ms "${SIM_DELAY_MS:-5000}" --seconds "${DURATION:-15}" \
    --watchdog-s "${WATCHDOG_S:-4}" || status=1
if command -v ipmi_sim >/dev/null && [ -f "$module" ]; then
    python3 "$here/late_board.py" "$daemon" "$here/../tests/ipmi/ipmi_sim_fixture.py" "$module" \
        "${also[@]}" --slow "${SLOW:-proc16}" --delay-ms "${DELAY_MS:-2000}" \
        --seconds "${DURATION:-15}" --watchdog-s "${WATCHDOG_S:-4}" || status=1
else
    echo "run-late-board: ipmi_sim or $module missing: the IPMI half is skipped"
fi
exit $status
