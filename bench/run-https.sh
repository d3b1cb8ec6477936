#!/usr/bin/env bash
# HTTPS of the daemon itself on its default simulated rack, next to nginx with the same
# certificate, protocols and ciphers on the same cores (1 and 2): the GET of one simulated
# sensor's value over 32 keep-alive connections, and new TLS connections per second (one request
# each, "Connection: close", a full handshake every time). Then, over plain HTTP, the GET of a
# Redfish Sensor next to the registry's leaf of the same sensor.
# Usage: bench/run-https.sh [BUILD_DIR]
#   TALVOR_BENCH_SECONDS (default 5) per run, TALVOR_BENCH_RUNS (default 5) runs per median.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
exe="$build/bin/talvor-platformd"
leaf="boards/icb/sensors/ID_5/value"
sensor="redfish/v1/Chassis/icb/Sensors/ID_5"
seconds="${TALVOR_BENCH_SECONDS:-5}"
runs="${TALVOR_BENCH_RUNS:-5}"
[ -x "$exe" ] || { echo "run-https: $exe not built"; exit 1; }
for tool in wrk nginx taskset curl openssl; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
        { echo "run-https: $tool missing (scripts/install-deps --bench)"; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# shellcheck source=bench/lib.sh
. "$here/lib.sh"

# One wrk run of URL with more wrk arguments: prints "rate p50_us p99_us".
measure() {
    local url="$1" out
    shift
    out="$(taskset -c "$client_cores" wrk -t "$client_threads" -c 32 -d "${seconds}s" --latency \
        "$@" "$url")"
    local rate p50 p99
    rate="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
    p50="$(awk '$1 == "50%" { print $2 }' <<<"$out")"
    p99="$(awk '$1 == "99%" { print $2 }' <<<"$out")"
    echo "$rate $(to_us "$p50") $(to_us "$p99")"
}

# Prints the medians of FILE's runs and sets <who>_rate, <who>_p99.
report() { # CORES KIND WHO FILE
    local rate p50 p99
    rate="$(cut -d' ' -f1 "$4" | median)"
    p50="$(cut -d' ' -f2 "$4" | median)"
    p99="$(cut -d' ' -f3 "$4" | median)"
    printf -v "${3}_rate" %s "$rate"
    printf -v "${3}_p99" %s "$p99"
    printf "%-6s %-11s %-8s %12.0f %10.1f %10.1f\n" "$1" "$2" "$3" "$rate" "$p50" "$p99"
}

cpus="$(nproc)"
[ "$cpus" -ge 3 ] || { echo "run-https: needs 3 CPUs (1 or 2 for the servers, 1 for wrk)"; exit 1; }
client_threads=2
[ "$cpus" -ge 6 ] && client_threads=4
client_cores="$((cpus - client_threads))-$((cpus - 1))"

# One certificate for both servers, made as the README makes it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
chmod 600 "$tmp/key.pem"
# The shipped configuration with HTTPS and the Redfish view on.
sed -e "s|rack=\"sim-rack.xml\"|rack=\"$repo/etc/sim-rack.xml\"|" \
    -e "s|<registry |<registry tls-cert=\"$tmp/cert.pem\" tls-key=\"$tmp/key.pem\" |" \
    -e "s|</talvor-platformd>|<redfish/></talvor-platformd>|" \
    "$repo/etc/talvor-platformd.xml" >"$tmp/talvor-platformd.xml"

status=0
printf "%-6s %-11s %-8s %12s %10s %10s\n" cores kind server "req/s" "p50 us" "p99 us"
for cores in 1 2; do
    server_cores="0-$((cores - 1))"
    [ "$cores" -eq 1 ] && server_cores=0

    port="$(free_port)"
    mkdir -p "$tmp/log-$cores"
    taskset -c "$server_cores" "$exe" -c "$tmp/talvor-platformd.xml" -l "$tmp/log-$cores" \
        -p "$port" --listen 127.0.0.1 >"$tmp/server.out" 2>&1 &
    server_pid=$!
    pids+=("$server_pid")
    url="https://127.0.0.1:$port/api/v1/nodes/$leaf"
    wait_ready "$url" || { cat "$tmp/server.out"; exit 1; }
    body=""
    for _ in 1 2 3 4 5; do
        sample="$(curl -kfsS "$url")"
        [ "${#sample}" -gt "${#body}" ] && body="$sample"
        sleep 0.2
    done
    nginx_dir="$tmp/nginx-$cores"
    mkdir -p "$nginx_dir"
    nginx_port="$(free_port)"
    sed -e "s|@DIR@|$nginx_dir|g" -e "s|@PORT@|$nginx_port|g" -e "s|@WORKERS@|$cores|g" \
        -e "s|@CERT@|$tmp/cert.pem|g" -e "s|@KEY@|$tmp/key.pem|g" \
        -e "s|@BODY@|${body//|/\\|}\\\\n|" "$here/https-nginx.conf.in" >"$nginx_dir/nginx.conf"
    taskset -c "$server_cores" "$nginx_bin" -p "$nginx_dir" -c "$nginx_dir/nginx.conf" \
        2>"$nginx_dir/stderr" &
    nginx_pid=$!
    pids+=("$nginx_pid")
    nginx_url="https://127.0.0.1:$nginx_port/api/v1/nodes/$leaf"
    wait_ready "$nginx_url" || { cat "$nginx_dir/stderr"; exit 1; }

    for kind in keep-alive new-conn; do
        args=()
        [ "$kind" = new-conn ] && args=(-H "Connection: close")
        : >"$tmp/ours"; : >"$tmp/nginx"
        # Alternate the two so drift of the machine hits both alike.
        for _ in $(seq "$runs"); do
            measure "$url" "${args[@]}" >>"$tmp/ours"
            measure "$nginx_url" "${args[@]}" >>"$tmp/nginx"
        done
        report "$cores" "$kind" ours "$tmp/ours"
        report "$cores" "$kind" nginx "$tmp/nginx"
        judge "cores $cores $kind" "$ours_rate" "$nginx_rate" "$ours_p99" "$nginx_p99" ||
            status=1
    done

    if [ "$cores" -eq 1 ]; then
        # The Redfish Sensor against the registry's leaf, plain HTTP, keep-alive.
        : >"$tmp/leaf"; : >"$tmp/redfish"
        for _ in $(seq "$runs"); do
            measure "http://127.0.0.1:$port/api/v1/nodes/$leaf" >>"$tmp/leaf"
            measure "http://127.0.0.1:$port/$sensor" >>"$tmp/redfish"
        done
        report "$cores" "http-leaf" leaf "$tmp/leaf"
        report "$cores" "http-sensor" redfish "$tmp/redfish"
        echo "cores 1: Redfish Sensor $(curl -fsS "http://127.0.0.1:$port/$sensor" | wc -c) bytes" \
             "at $(awk -v a="$redfish_rate" -v b="$leaf_rate" 'BEGIN { printf "%.2f", a / b }')x" \
             "the leaf's rate, p99 $(awk -v a="$redfish_p99" -v b="$leaf_p99" \
                                     'BEGIN { printf "%.2f", a / b }')x"
    fi
    stop_pid "$server_pid"
    stop_pid "$nginx_pid"
done
exit $status
