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

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
range() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
