#!/usr/bin/env bash
# The IPMI backend over 16 simulated BMCs: one pass reading every sensor of every board (boards
# read in parallel by the bench program, one thread per board) next to ipmi-sensors sweeping the
# same BMCs one after the other; then the same pass with one BMC frozen.
# Usage: bench/run-ipmi.sh [BUILD_DIR]   (BMCS=16 SWEEPS=10 PASSES=50 to change the sizes)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
exe="$build/bench/bench_ipmi"
fixture="$here/../tests/ipmi/ipmi_sim_fixture.py"
[ -x "$exe" ] || { echo "run-ipmi: $exe not built"; exit 1; }
command -v ipmi_sim >/dev/null || { echo "run-ipmi: ipmi_sim not installed (openipmi)"; exit 1; }
bmcs=${BMCS:-16} sweeps=${SWEEPS:-10} passes=${PASSES:-50} timeout_ms=1000

work="$(mktemp -d /tmp/run-ipmi.XXXXXX)"
trap 'python3 "$fixture" stop "$work/run" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
python3 "$fixture" start "$work/run" --count "$bmcs" --kind proc > "$work/bmcs.txt"
(umask 077 && echo secret > "$work/bmc.pw")
mkdir -m 0700 "$work/tools-cache"

{
    echo '<talvor><bmc backend="ipmi" sdr-cache="sdr">'
    while read -r name port _console _pid; do
        echo "<board host=\"127.0.0.1:$port\" subsystem=\"proc\" id=\"${name#bmc}\" type=\"16\"" \
             "name=\"$name\" user=\"admin\" password-file=\"bmc.pw\" workarounds=\"opensesspriv\"" \
             "session-timeout-ms=\"$timeout_ms\" retransmission-timeout-ms=\"250\"/>"
    done < "$work/bmcs.txt"
    echo '</bmc></talvor>'
} > "$work/ipmi.xml"

tool_sweep() {
    while read -r _name port _console _pid; do
        ipmi-sensors -D LAN_2_0 -h "127.0.0.1:$port" -u admin -p secret -l admin -W opensesspriv \
            --sdr-cache-directory="$work/tools-cache" --quiet-cache >/dev/null
    done < "$work/bmcs.txt"
}
tool_sweep # fills the tools' SDR cache
times=()
for _ in $(seq "$sweeps"); do
    start=$(date +%s%N)
    tool_sweep
    times+=($(( ($(date +%s%N) - start) / 1000 )))
done
tool_median_us=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')

first="$(head -n1 "$work/bmcs.txt" | cut -d' ' -f1)"
out="$("$exe" "$work/ipmi.xml" "$passes" "python3 '$fixture' freeze '$work/run' $first")"
echo "$out"
python3 "$fixture" thaw "$work/run" "$first"

pass_median_ms=$(echo "$out" | sed -n 's/^pass healthy .*median_ms=\([0-9.]*\).*/\1/p')
frozen_max_ms=$(echo "$out" | sed -n 's/^pass after-command-[0-9] ms=\([0-9.]*\).*/\1/p' | sort -n | tail -1)
awk -v tool="$tool_median_us" -v pass="$pass_median_ms" -v frozen="$frozen_max_ms" \
    -v timeout="$timeout_ms" -v n="$bmcs" 'BEGIN {
    printf "ipmi-sensors serial sweep of %d BMCs: median %.2f ms\n", n, tool / 1000
    printf "backend pass over the same BMCs:      median %.2f ms\n", pass
    printf "ratio pass / serial sweep:            %.3f (target <= 0.1)\n", pass / (tool / 1000)
    printf "slowest pass with one BMC frozen:     %.2f ms (target <= %.2f ms)\n", frozen, pass + timeout
    bad = pass / (tool / 1000) > 0.1 || frozen > pass + timeout + 50
    exit bad }' || { echo "run-ipmi: a target was missed"; exit 1; }
