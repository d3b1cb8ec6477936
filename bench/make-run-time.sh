#!/usr/bin/env bash
# Times `make run` on clean clones, from the make until the registry answers /healthz, for two
# commits side by side: bench/make-run-time.sh [BEFORE [AFTER [ROUNDS]]] (defaults HEAD~1, HEAD,
# 2). Each round builds each commit once, alternating, in a fresh clone without ccache; the
# daemon is then stopped with SIGTERM. Needs port 5678 free. Prints each time and the medians.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
before="$(git -C "$repo" rev-parse "${1:-HEAD~1}")"
after="$(git -C "$repo" rev-parse "${2:-HEAD}")"
rounds="${3:-2}"
work="$(mktemp -d /tmp/talvor-make-run.XXXXXX)"
trap 'rm -rf "$work"' EXIT
export CCACHE_DISABLE=1

if curl -s -o /dev/null --max-time 2 http://127.0.0.1:5678/healthz; then
    echo "port 5678 is in use" >&2
    exit 1
fi

# One clean clone of COMMIT: make run in its own process group, polled until /healthz answers
# (at most 900 s), then SIGTERM to that group. Prints the seconds.
time_make_run() {
    local commit="$1" dir="$work/$1"
    git clone -q "$repo" "$dir"
    git -C "$dir" checkout -q "$commit"
    local start end pgid
    start=$(date +%s.%N)
    setsid make -C "$dir" run >"$dir.log" 2>&1 &
    pgid=$!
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
    wait "$pgid" || true
    rm -rf "$dir"
    awk "BEGIN {print $end - $start}"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

: >"$work/before" && : >"$work/after"
for ((round = 1; round <= rounds; round++)); do
    b=$(time_make_run "$before") || exit 1
    a=$(time_make_run "$after") || exit 1
    echo "$b" >>"$work/before"
    echo "$a" >>"$work/after"
    printf 'round %d: before %.1f s, after %.1f s\n' "$round" "$b" "$a"
done
mb=$(median <"$work/before")
ma=$(median <"$work/after")
printf 'median make run until /healthz answers: before %.1f s (%s), after %.1f s (%s), ratio %.2f\n' \
    "$mb" "${before:0:8}" "$ma" "${after:0:8}" "$(awk "BEGIN {print $ma / $mb}")"
