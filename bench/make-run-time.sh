#!/usr/bin/env bash
# Times `make run` on clean clones, from the make until the registry answers /healthz, for two
# commits side by side: bench/make-run-time.sh [BEFORE [AFTER [ROUNDS]]] (defaults HEAD~1, HEAD,
# 3). Each round builds each commit once, alternating, in a fresh clone without ccache; the
# daemon is then stopped with SIGTERM. Needs port 5678 free. Prints each time and the medians;
# the CPU seconds say how much was built, the wall time also depends on the machine's load.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
before="$(git -C "$repo" rev-parse "${1:-HEAD~1}")"
after="$(git -C "$repo" rev-parse "${2:-HEAD}")"
rounds="${3:-3}"
work="$(mktemp -d /tmp/talvor-make-run.XXXXXX)"
trap 'rm -rf "$work"' EXIT
export CCACHE_DISABLE=1

if curl -s -o /dev/null --max-time 2 http://127.0.0.1:5678/healthz; then
    echo "port 5678 is in use" >&2
    exit 1
fi

# One clean clone of COMMIT: make run in its own process group, polled until /healthz answers
# (at most 900 s), then SIGTERM to that group. Prints the seconds until then and the CPU
# seconds (user + system) of make and all it ran.
time_make_run() {
    local commit="$1" dir="$work/$1"
    git clone -q "$repo" "$dir"
    git -C "$dir" checkout -q "$commit"
    local start end pgid waiter
    start=$(date +%s.%N)
    (
        setsid make -C "$dir" run >"$dir.log" 2>&1 &
        echo $! >"$dir.pid"
        wait $! || true                 # make ends by the SIGTERM below
        times >"$dir.times" # its second line: the children's user and system time
    ) &
    waiter=$!
    while [ ! -s "$dir.pid" ]; do sleep 0.05; done
    pgid=$(cat "$dir.pid")
    while ! curl -s -o /dev/null --max-time 1 http://127.0.0.1:5678/healthz; do
        if ! kill -0 "$pgid" 2>/dev/null || (($(date +%s) - ${start%.*} > 900)); then
            kill -TERM -- "-$pgid" 2>/dev/null || true
            echo "make run of $commit did not serve; see the log:" >&2
            tail -20 "$dir.log" >&2
            exit 1
        fi
        sleep 0.2
    done
    end=$(date +%s.%N)
    kill -TERM -- "-$pgid"
    wait "$waiter" || true
    # The daemon may still be stopping: the next round must not find it serving.
    for _ in $(seq 300); do
        curl -s -o /dev/null --max-time 1 http://127.0.0.1:5678/healthz || break
        sleep 0.2
    done
    local cpu
    cpu=$(awk 'NR == 2 { t = 0; for (i = 1; i <= NF; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } print t }' "$dir.times")
    rm -rf "$dir" "$dir".*
    awk "BEGIN {print $end - $start, $cpu}"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

: >"$work/before" && : >"$work/after"
for ((round = 1; round <= rounds; round++)); do
    b=$(time_make_run "$before") || exit 1
    a=$(time_make_run "$after") || exit 1
    echo "$b" >>"$work/before"
    echo "$a" >>"$work/after"
    echo "round $round: before $b, after $a (seconds until served, CPU seconds)"
done
mb=$(cut -d' ' -f1 "$work/before" | median)
ma=$(cut -d' ' -f1 "$work/after" | median)
cb=$(cut -d' ' -f2 "$work/before" | median)
ca=$(cut -d' ' -f2 "$work/after" | median)
printf 'median make run until /healthz answers: before %.1f s (%s), after %.1f s (%s), ratio %.2f\n' \
    "$mb" "${before:0:8}" "$ma" "${after:0:8}" "$(awk "BEGIN {print $ma / $mb}")"
printf 'median CPU seconds of the build: before %.0f, after %.0f, ratio %.2f\n' \
    "$cb" "$ca" "$(awk "BEGIN {print $ca / $cb}")"
