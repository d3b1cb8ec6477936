#!/usr/bin/env bash
# Every HTTP shape a client uses, the daemon next to nginx serving the same bytes from files on
# the same cores, on 1 and 2 cores: a leaf over 32 and over 256 keep-alive connections, a board
# listing (boards/proc1/sensors?depth=2), a new connection per request (Connection: close) and
# /metrics of a 100 x 100 rack. Prints rate, p50 and p99 of each (medians of the runs), their
# ratios to nginx and the daemon's CPU per request; then the daemon's peak RSS while 32 clients
# fetch /metrics of the 100 x 100 rack at once; then the greedy peers (bench/http_peers.py).
# Usage: bench/run-http.sh [BUILD_DIR]
#   TALVOR_BENCH_SECONDS (default 5) per run, TALVOR_BENCH_RUNS (default 5) runs per median,
#   TALVOR_BENCH_SHAPES to pick some of: leaf32 leaf256 listing newconn metrics.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
exe="$build/bin/talvor-platformd"
leaf="/api/v1/nodes/boards/icb/sensors/ID_5/value"
listing="/api/v1/nodes/boards/proc1/sensors"
seconds="${TALVOR_BENCH_SECONDS:-5}"
runs="${TALVOR_BENCH_RUNS:-5}"
shapes="${TALVOR_BENCH_SHAPES:-leaf32 leaf256 listing newconn metrics}"
[ -x "$exe" ] || { echo "run-http: $exe not built"; exit 1; }
for tool in wrk nginx taskset curl; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
        { echo "run-http: $tool missing (scripts/install-deps --bench)"; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# shellcheck source=bench/lib.sh
. "$here/lib.sh"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# One wrk run against URL with CONNECTIONS; PID's CPU is counted when given. Prints
# "rate p50_us p99_us cpu_us_per_request".
measure() {
    local url="$1" connections="$2" pid="${3:-}" extra=() out before=0 after=0
    [ "$shape" = newconn ] && extra=(-H "Connection: close")
    [ -n "$pid" ] && before="$(cpu_ticks "$pid")"
    out="$(taskset -c "$client_cores" wrk -t "$client_threads" -c "$connections" \
        -d "${seconds}s" --latency "${extra[@]}" "$url")"
    [ -n "$pid" ] && after="$(cpu_ticks "$pid")"
    local rate p50 p99 requests
    rate="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
    requests="$(awk '/requests in/ { print $1 }' <<<"$out")"
    p50="$(awk '$1 == "50%" { print $2 }' <<<"$out")"
    p99="$(awk '$1 == "99%" { print $2 }' <<<"$out")"
    local hz cpu
    hz="$(getconf CLK_TCK)"
    cpu="$(awk -v a="$before" -v b="$after" -v n="$requests" -v hz="$hz" \
        'BEGIN { printf "%.1f", (n > 0 ? (b - a) * 1000000 / hz / n : 0) }')"
    if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
        echo "run-http: $url: $(grep "Non-2xx\|Socket errors" <<<"$out" | tr -s ' ')" >&2
    fi
    echo "$rate $(to_us "$p50") $(to_us "$p99") $cpu"
}

start_daemon() { # CONFIG CORES LOGDIR: sets daemon_pid and daemon_port
    daemon_port="$(free_port)"
    mkdir -p "$3"
    taskset -c "$2" "$exe" -c "$1" -l "$3" -p "$daemon_port" --listen 127.0.0.1 \
        >"$3/stdout" 2>&1 &
    daemon_pid=$!
    pids+=("$daemon_pid")
    wait_ready "http://127.0.0.1:$daemon_port/healthz" 60  # a 100 x 100 rack takes a while
}

# The 100 x 100 rack and a configuration for it.
python3 - "$tmp/rack-100x100.xml" <<EOF
import sys
sys.path.insert(0, "$here")
from memory import big_rack
big_rack(sys.argv[1], 100, 100)
EOF
# wrk's 256 connections come from one trusted address: more than its share by default. (A build
# from before that share existed knows no such setting.)
trusted_share=""
grep -qa "max-connections-per-trusted-peer" "$exe" &&
    trusted_share=' max-connections-per-trusted-peer="512"'
sed -e "s|trusted=\"127.0.0.0/8,::1/128\"|&$trusted_share|" "$repo/etc/talvor-platformd.xml" \
    >"$tmp/small.xml"
sed -e "s|rack=\"sim-rack.xml\"|rack=\"$tmp/rack-100x100.xml\"|" "$tmp/small.xml" >"$tmp/big.xml"
sed -i -e "s|rack=\"sim-rack.xml\"|rack=\"$repo/etc/sim-rack.xml\"|" "$tmp/small.xml"

cpus="$(nproc)"
[ "$cpus" -ge 3 ] || { echo "run-http: needs 3 CPUs (1 or 2 for the servers, 1 for wrk)"; exit 1; }
# wrk on CPUs of its own, as many as the servers get at most.
client_threads=2
[ "$cpus" -ge 6 ] && client_threads=4
client_cores="$((cpus - client_threads))-$((cpus - 1))"

status=0
printf "%-6s %-8s %-8s %12s %10s %10s %12s   %s\n" cores shape server "req/s" "p50 us" "p99 us" \
    "CPU us/req" "rate range over runs"
for cores in 1 2; do
    server_cores="0-$((cores - 1))"
    [ "$cores" -eq 1 ] && server_cores=0
    start_daemon "$tmp/small.xml" "$server_cores" "$tmp/log-$cores"
    small_pid="$daemon_pid" small_port="$daemon_port"
    big_pid="" big_port=""
    if [[ " $shapes " == *" metrics "* ]]; then
        start_daemon "$tmp/big.xml" "$server_cores" "$tmp/log-big-$cores"
        big_pid="$daemon_pid" big_port="$daemon_port"
        sleep 3 # a pass of every worker, so /metrics has its readings
        # Peak RSS of 32 scrapes at once, before any other load.
        before="$(awk '/^VmHWM:/ { print $2 }' "/proc/$big_pid/status")"
        scrapes=()
        for _ in $(seq 32); do
            curl -fsS -o /dev/null "http://127.0.0.1:$big_port/metrics" &
            scrapes+=($!)
        done
        scrape_failed=0
        for scrape in "${scrapes[@]}"; do wait "$scrape" || scrape_failed=1; done
        after="$(awk '/^VmHWM:/ { print $2 }' "/proc/$big_pid/status")"
        echo "cores $cores: 32 clients fetching /metrics of 100 x 100 at once: peak RSS" \
             "$((before / 1024)) MiB before, $((after / 1024)) MiB during" \
             "$([ "$scrape_failed" -eq 0 ] || echo "(a fetch failed)")"
    fi

    # nginx serves the daemon's own answers from files: the longest of a few reads of the leaf
    # (a reading may be a round number right after the start), the listing and /metrics.
    www="$tmp/www-$cores"
    mkdir -p "$www$(dirname "$leaf")" "$www$(dirname "$listing")"
    body=""
    for _ in 1 2 3 4 5; do
        sample="$(curl -fsS "http://127.0.0.1:$small_port$leaf")"
        [ "${#sample}" -gt "${#body}" ] && body="$sample"
        sleep 0.2
    done
    printf '%s\n' "$body" >"$www$leaf"
    curl -fsS -o "$www$listing" "http://127.0.0.1:$small_port$listing?depth=2"
    [ -n "$big_port" ] && curl -fsS -o "$www/metrics" "http://127.0.0.1:$big_port/metrics"
    # nginx started by root serves as another user.
    chmod a+rx "$tmp"
    chmod -R a+rX "$www"
    nginx_dir="$tmp/nginx-$cores"
    mkdir -p "$nginx_dir"
    nginx_port="$(free_port)"
    sed -e "s|@DIR@|$nginx_dir|g" -e "s|@PORT@|$nginx_port|g" -e "s|@WORKERS@|$cores|g" \
        -e "s|@ROOT@|$www|g" "$here/http-nginx.conf.in" >"$nginx_dir/nginx.conf"
    taskset -c "$server_cores" "$nginx_bin" -p "$nginx_dir" -c "$nginx_dir/nginx.conf" \
        2>"$nginx_dir/stderr" &
    nginx_pid=$!
    pids+=("$nginx_pid")
    wait_ready "http://127.0.0.1:$nginx_port$leaf" || { cat "$nginx_dir/stderr"; exit 1; }

    for shape in $shapes; do
        case "$shape" in
        leaf32) path="$leaf" query="" connections=32 port="$small_port" pid="$small_pid" ;;
        leaf256) path="$leaf" query="" connections=256 port="$small_port" pid="$small_pid" ;;
        listing) path="$listing" query="?depth=2" connections=32 port="$small_port" pid="$small_pid" ;;
        newconn) path="$leaf" query="" connections=32 port="$small_port" pid="$small_pid" ;;
        metrics) path="/metrics" query="" connections=8 port="$big_port" pid="$big_pid" ;;
        *) echo "run-http: unknown shape $shape"; exit 1 ;;
        esac
        ours_url="http://127.0.0.1:$port$path$query"
        nginx_url="http://127.0.0.1:$nginx_port$path"
        : >"$tmp/ours" ; : >"$tmp/nginx"
        # Alternate the two so drift of the machine hits both alike.
        for _ in $(seq "$runs"); do
            measure "$ours_url" "$connections" "$pid" >>"$tmp/ours"
            measure "$nginx_url" "$connections" >>"$tmp/nginx"
        done
        for who in ours nginx; do
            rate="$(cut -d' ' -f1 "$tmp/$who" | median)"
            p50="$(cut -d' ' -f2 "$tmp/$who" | median)"
            p99="$(cut -d' ' -f3 "$tmp/$who" | median)"
            cpu="$(cut -d' ' -f4 "$tmp/$who" | median)"
            [ "$who" = nginx ] && cpu="-"
            printf -v "${who}_rate" %s "$rate"
            printf -v "${who}_p99" %s "$p99"
            printf "%-6s %-8s %-8s %12.0f %10.1f %10.1f %12s   %s\n" "$cores" "$shape" "$who" \
                "$rate" "$p50" "$p99" "$cpu" "$(cut -d' ' -f1 "$tmp/$who" | range)"
        done
        # /metrics short of the goal is shown but does not fail the bench.
        judge "cores $cores $shape" "$ours_rate" "$nginx_rate" "$ours_p99" "$nginx_p99" ||
            [ "$shape" = metrics ] || status=1
    done

    [ -n "$big_pid" ] && stop_pid "$big_pid"
    stop_pid "$small_pid"
    stop_pid "$nginx_pid"
done
echo "greedy peers (1,000 untrusted connections and streams, a trusted one taking all it can)," \
     "two others served meanwhile:"
python3 "$here/http_peers.py" "$exe" "$repo/etc/talvor-platformd.xml" || status=1
exit $status
