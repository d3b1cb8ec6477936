# Helpers the load benches share; sourced after `set -euo pipefail` by bench/run-http.sh and
# bench/run-https.sh. Gives $tmp (removed at exit) and $pids (every PID appended is stopped at
# exit, by PID).
bench_name="$(basename "$0" .sh)"
tmp="$(mktemp -d "/tmp/talvor-bench-$bench_name.XXXXXX")"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_ready() { # URL [SECONDS, default 5]: until it answers (HTTPS with the bench's own certificate)
    for _ in $(seq $((${2:-5} * 10))); do
        curl -kfsS -o /dev/null "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "$bench_name: nothing answers at $1"; return 1
}

stop_pid() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# "1.23ms" -> microseconds
to_us() {
    awk -v v="$1" 'BEGIN { n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
        if (u == "ms") n *= 1000; else if (u == "s") n *= 1000000; printf "%.1f", n }'
}

# LABEL OURS_RATE NGINX_RATE OURS_P99 NGINX_P99: prints the ratios to nginx and fails short of
# the goal, at least 0.9x its rate and at most 2x its p99.
judge() {
    local rate_ratio p99_ratio verdict=ok status=0
    rate_ratio="$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", a / b }')"
    p99_ratio="$(awk -v a="$4" -v b="$5" 'BEGIN { printf "%.2f", a / b }')"
    if awk -v r="$rate_ratio" -v p="$p99_ratio" 'BEGIN { exit !(r < 0.9 || p > 2.0) }'; then
        verdict="BELOW TARGET (rate >= 0.90, p99 <= 2.00)"
        status=1
    fi
    echo "$1: rate ratio $rate_ratio, p99 ratio $p99_ratio: $verdict"
    return $status
}

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
range() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
