#!/usr/bin/env bash
# GET throughput and latency of the daemon itself on its default simulated rack (one simulated
# sensor's value over 32 keep-alive connections), next to nginx serving a fixed body of the same
# size on the same cores, on 1 and 2 cores.
# Usage: bench/run-http.sh [BUILD_DIR]
#   TALVOR_BENCH_SECONDS (default 5) per run, TALVOR_BENCH_RUNS (default 5) runs per median.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
exe="$build/bin/talvor-platformd"
leaf="boards/icb/sensors/ID_5/value"
seconds="${TALVOR_BENCH_SECONDS:-5}"
runs="${TALVOR_BENCH_RUNS:-5}"
[ -x "$exe" ] || { echo "run-http: $exe not built"; exit 1; }
for tool in wrk nginx taskset curl; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
        { echo "run-http: $tool missing (scripts/install-deps --bench)"; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

tmp="$(mktemp -d /tmp/talvor-bench-http.XXXXXX)"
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

wait_ready() { # URL: up to 5 s
    for _ in $(seq 50); do
        curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "run-http: nothing answers at $1"; return 1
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

# One wrk run: prints "rate p50_us p99_us".
measure() {
    local url="$1" out
    out="$(taskset -c "$client_cores" wrk -t "$client_threads" -c 32 -d "${seconds}s" --latency "$url")"
    local rate p50 p99
    rate="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
    p50="$(awk '$1 == "50%" { print $2 }' <<<"$out")"
    p99="$(awk '$1 == "99%" { print $2 }' <<<"$out")"
    echo "$rate $(to_us "$p50") $(to_us "$p99")"
}

cpus="$(nproc)"
[ "$cpus" -ge 3 ] || { echo "run-http: needs 3 CPUs (1 or 2 for the servers, 1 for wrk)"; exit 1; }
core_counts=(1 2)
# wrk on CPUs of its own, as many as the servers get at most.
client_threads=2
[ "$cpus" -ge 6 ] && client_threads=4
client_cores="$((cpus - client_threads))-$((cpus - 1))"

status=0
printf "%-6s %-8s %12s %10s %10s\n" cores server "req/s" "p50 us" "p99 us"
for cores in "${core_counts[@]}"; do
    server_cores="0-$((cores - 1))"
    [ "$cores" -eq 1 ] && server_cores=0

    port="$(free_port)"
    mkdir -p "$tmp/log-$cores"
    taskset -c "$server_cores" "$exe" -c "$repo/etc/talvor-platformd.xml" -l "$tmp/log-$cores" \
        -p "$port" --listen 127.0.0.1 >"$tmp/server.out" 2>&1 &
    server_pid=$!
    pids+=("$server_pid")
    url="http://127.0.0.1:$port/api/v1/nodes/$leaf"
    wait_ready "$url"
    rss_kb="$(awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status")"
    # The longest of a few reads: right after the start a reading may still be a round number,
    # shorter than the ones measured.
    body=""
    for _ in 1 2 3 4 5; do
        sample="$(curl -fsS "$url")"
        [ "${#sample}" -gt "${#body}" ] && body="$sample"
        sleep 0.2
    done
    # The registry ends its body with a newline; nginx gets the same bytes.
    nginx_dir="$tmp/nginx-$cores"
    mkdir -p "$nginx_dir"
    nginx_port="$(free_port)"
    sed -e "s|@DIR@|$nginx_dir|g" -e "s|@PORT@|$nginx_port|g" -e "s|@WORKERS@|$cores|g" \
        -e "s|@BODY@|${body//|/\\|}\\\\n|" "$here/http-nginx.conf.in" >"$nginx_dir/nginx.conf"
    taskset -c "$server_cores" "$nginx_bin" -p "$nginx_dir" -c "$nginx_dir/nginx.conf" \
        2>"$nginx_dir/stderr" &
    nginx_pid=$!
    pids+=("$nginx_pid")
    nginx_url="http://127.0.0.1:$nginx_port/api/v1/nodes/$leaf"
    wait_ready "$nginx_url" || { cat "$nginx_dir/stderr"; exit 1; }
    ours_size="$(curl -fsS "$url" | wc -c)"
    nginx_size="$(curl -fsS "$nginx_url" | wc -c)"
    [ "$ours_size" -eq "$nginx_size" ] ||
        echo "run-http: body sizes differ: $ours_size vs $nginx_size bytes"

    : >"$tmp/ours" ; : >"$tmp/nginx"
    # Alternate the two so drift of the machine hits both alike.
    for _ in $(seq "$runs"); do
        measure "$url" >>"$tmp/ours"
        measure "$nginx_url" >>"$tmp/nginx"
    done
    stop_pid "$server_pid"
    stop_pid "$nginx_pid"

    for who in ours nginx; do
        rate="$(cut -d' ' -f1 "$tmp/$who" | median)"
        p50="$(cut -d' ' -f2 "$tmp/$who" | median)"
        p99="$(cut -d' ' -f3 "$tmp/$who" | median)"
        printf -v "${who}_rate" %s "$rate"
        printf -v "${who}_p99" %s "$p99"
        printf "%-6s %-8s %12.0f %10.1f %10.1f\n" "$cores" "$who" "$rate" "$p50" "$p99"
    done
    rate_ratio="$(awk -v a="$ours_rate" -v b="$nginx_rate" 'BEGIN { printf "%.2f", a / b }')"
    p99_ratio="$(awk -v a="$ours_p99" -v b="$nginx_p99" 'BEGIN { printf "%.2f", a / b }')"
    verdict=ok
    if awk -v r="$rate_ratio" -v p="$p99_ratio" 'BEGIN { exit !(r < 0.9 || p > 2.0) }'; then
        verdict="BELOW TARGET (rate >= 0.90, p99 <= 2.00)"
        status=1
    fi
    echo "cores $cores: rate ratio $rate_ratio, p99 ratio $p99_ratio: $verdict;" \
         "daemon RSS at start ${rss_kb} kB (body $ours_size bytes)"
done
echo "greedy peers (1,000 untrusted connections and streams, a trusted one taking all it can), two others served meanwhile:"
python3 "$here/http_peers.py" "$exe" "$repo/etc/talvor-platformd.xml" || status=1
exit $status
